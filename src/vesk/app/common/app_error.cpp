/*
 * Builds the error value and the exception that carries it, and renders the value as text or JSON.
 * The public exception constructors refuse INTERNAL_ERROR, append the cause's message where a
 * cause is given, and then delegate to the private constructor. As a result what() and
 * error().message hold the same final text.
 */
#include "vesk/app/common/app_error.hpp"

#include <utility>

#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

// Only the output boundaries (entry point, runner, HTTP run endpoint) may speak
// of internal errors, and they build the AppError directly.
AppError refuseInternal(AppError error) {
    if (error.code == AppError::Code::INTERNAL_ERROR) {
        throw support::InvalidArgument("INTERNAL_ERROR must be created at an output boundary");
    }
    return error;
}

AppError withCauseSuffix(AppError error, const std::exception_ptr& cause) {
    // The suffix is worked out from the message as it stands before the append: "Cannot save" with
    // a cause saying "disk full" becomes "Cannot save disk full".
    error.message += AppException::causeSuffix(error.message, cause);
    return error;
}

}  // namespace

AppError::AppError(Code code, std::string message, std::optional<std::string> remediation,
                   std::optional<support::Json> details)
    : code(code), message(std::move(message)), remediation(std::move(remediation)), details(std::move(details)) {}

std::string_view AppError::codeName(Code code) {
    switch (code) {
        case Code::INVALID_REQUEST: return "INVALID_REQUEST";
        case Code::CONFIG_ERROR: return "CONFIG_ERROR";
        case Code::NOT_FOUND: return "NOT_FOUND";
        case Code::WRITE_LOCKED: return "WRITE_LOCKED";
        case Code::OPERATION_FAILED: return "OPERATION_FAILED";
        case Code::INTERNAL_ERROR: return "INTERNAL_ERROR";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer. With no
    // default case, compilers can warn when a new code is not handled above.
    return "INTERNAL_ERROR";
}

std::string AppError::toString() const {
    std::string text = "AppError[code=";
    text += codeName(code);
    text += ", message=" + message;
    text += ", remediation=" + remediation.value_or("null");
    text += ", details=" + (details ? details->dump() : std::string("null"));
    text += "]";
    return text;
}

void AppError::writeJson(support::JsonWriter& out) const {
    out.beginObject();
    out.field("code", codeName(code));
    out.field("message", message);
    out.field("remediation", remediation);
    out.key("details");
    if (details) {
        out.value(*details);
    } else {
        out.null();
    }
    out.endObject();
}

bool AppError::operator==(const AppError& other) const {
    return code == other.code && message == other.message && remediation == other.remediation &&
           details == other.details;
}

AppException::AppException(AppError error) : AppException(refuseInternal(std::move(error)), nullptr, 0) {}

// The cause is copied, not moved, into the delegated call: argument evaluation order is
// unspecified, so a move could empty it before withCauseSuffix reads it.
AppException::AppException(AppError error, std::exception_ptr cause)
    : AppException(withCauseSuffix(refuseInternal(std::move(error)), cause), cause, 0) {}

AppException::AppException(AppError::Code code, std::string message, std::optional<std::string> remediation)
    : AppException(refuseInternal(AppError(code, std::move(message), std::move(remediation))), nullptr, 0) {}

AppException::AppException(AppError::Code code, std::string message, std::optional<std::string> remediation,
                           std::exception_ptr cause)
    : AppException(withCauseSuffix(refuseInternal(AppError(code, std::move(message), std::move(remediation))), cause),
                   cause, 0) {}

// The unnamed int only tells this constructor apart from the public one with the same leading
// parameters. The base class is initialised first, so it reads error.message before error is moved
// into error_.
AppException::AppException(AppError error, std::exception_ptr cause, int)
    : std::runtime_error(error.message), error_(std::move(error)), cause_(std::move(cause)) {}

std::string AppException::causeSuffix(std::string_view message, const std::exception_ptr& cause) {
    auto causeMessage = exceptionMessage(cause);
    // An absent message has to count as blank here, because the lines below dereference it.
    if (support::isBlank(causeMessage)) return "";
    if (message.find(*causeMessage) != std::string_view::npos) return "";
    return " " + *causeMessage;
}

std::optional<std::string> exceptionMessage(const std::exception_ptr& failure) {
    // rethrow_exception requires a non-null pointer, so null is answered first.
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        // A thrown object outside std::exception, such as an int, carries no message to read.
        return std::nullopt;
    }
}

}  // namespace vesk::app

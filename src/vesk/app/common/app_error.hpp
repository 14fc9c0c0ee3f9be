// AppError, the one form in which failures reach users, and AppException, which
// carries one through the program. Both are immutable once built, so they may be
// read from any thread.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vesk/support/json.hpp"

namespace vesk::app {

struct AppError {
    enum class Code { INVALID_REQUEST, CONFIG_ERROR, NOT_FOUND, WRITE_LOCKED, OPERATION_FAILED, INTERNAL_ERROR };

    AppError(Code code, std::string message, std::optional<std::string> remediation = std::nullopt,
             std::optional<support::Json> details = std::nullopt);

    Code code;
    std::string message;
    std::optional<std::string> remediation;
    std::optional<support::Json> details;

    static std::string_view codeName(Code code);
    std::string toString() const;                   // AppError[code=..., message=..., ...]
    void writeJson(support::JsonWriter& out) const;  // all four properties, absent as null
    bool operator==(const AppError& other) const;
};

class AppException : public std::runtime_error {
public:
    explicit AppException(AppError error);
    AppException(AppError error, std::exception_ptr cause);
    AppException(AppError::Code code, std::string message, std::optional<std::string> remediation);
    AppException(AppError::Code code, std::string message, std::optional<std::string> remediation,
                 std::exception_ptr cause);

    const AppError& error() const { return error_; }
    const std::exception_ptr& cause() const { return cause_; }

    // "" when the cause is absent, its message blank or already inside message;
    // otherwise " " + the cause's message.
    static std::string causeSuffix(std::string_view message, const std::exception_ptr& cause);

private:
    AppException(AppError error, std::exception_ptr cause, int);
    AppError error_;
    std::exception_ptr cause_;
};

// The message of an exception_ptr's exception, absent when it has none.
std::optional<std::string> exceptionMessage(const std::exception_ptr& failure);

}  // namespace vesk::app

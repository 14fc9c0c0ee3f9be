// How the index stores and read queries turn low-level failures into the one
// AppException of the operation, keeping the original as its cause. Stateless
// function templates; safe on every thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_support.hpp"

namespace vesk::infra {

inline constexpr const char* kRunSyncHint = "Run `vesk sync`.";
inline constexpr const char* kRunEmbedHint = "Run `vesk system embed`.";
inline constexpr const char* kRunExtractHint = "Run `vesk system extract`.";
inline constexpr const char* kRetrySystemCommandHint = "Run the corresponding `vesk system` command again.";

// The database another connection kept locked past the busy wait: its own
// failure, since nothing is wrong with the index and a retry succeeds.
inline app::AppException busyIndexError(std::exception_ptr cause) {
    return app::AppException(
        app::AppError(app::AppError::Code::OPERATION_FAILED,
                      "The workspace index database is busy: another process kept it locked for more than 5 seconds.",
                      "Retry when the other `vesk` command has finished."),
        std::move(cause));
}

inline app::AppException incompatibleIndexError(std::exception_ptr cause = nullptr) {
    app::AppError error(app::AppError::Code::OPERATION_FAILED,
                        "The workspace index database is missing, corrupt, or incompatible.", kRunSyncHint);
    return cause ? app::AppException(std::move(error), std::move(cause)) : app::AppException(std::move(error));
}

// The SQL error at the root of a failure, following AppException causes.
inline std::optional<SqliteError> rootSqliteError(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteError& error) {
        return error;
    } catch (const app::AppException& wrapper) {
        return rootSqliteError(wrapper.cause());
    } catch (...) {
        return std::nullopt;
    }
}

[[noreturn]] inline void failOperation(std::string message, const char* remediation) {
    throw app::AppException(app::AppError::Code::OPERATION_FAILED, std::move(message), remediation);
}

// Write side: an SQL error becomes the operation's failure; anything else (an
// AppException from validation or the not-open check, a programming error)
// passes through unchanged.
template <class Work>
auto translatingSqlErrors(const char* message, const char* remediation, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const SqliteError& error) {
        if (SqliteSupport::isBusy(error)) throw busyIndexError(std::current_exception());
        throw app::AppException(app::AppError(app::AppError::Code::OPERATION_FAILED, message, remediation),
                                std::current_exception());
    }
}

// Read side: an AppException (such as the incompatible-index failure) passes
// through; a busy database and a damaged one get their own failures, so that a
// damaged index is never reported as an empty result; every other failure
// becomes the operation's failure.
template <class Work>
auto translatingReadFailures(const char* message, const char* remediation, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const app::AppException&) {
        throw;
    } catch (const SqliteError& error) {
        if (SqliteSupport::isBusy(error)) throw busyIndexError(std::current_exception());
        if (SqliteSupport::isSchemaIncompatible(error)) throw incompatibleIndexError(std::current_exception());
        throw app::AppException(app::AppError(app::AppError::Code::OPERATION_FAILED, message, remediation),
                                std::current_exception());
    } catch (...) {
        throw app::AppException(app::AppError(app::AppError::Code::OPERATION_FAILED, message, remediation),
                                std::current_exception());
    }
}

}  // namespace vesk::infra

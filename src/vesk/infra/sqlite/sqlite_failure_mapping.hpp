// How the index stores and read queries turn low-level failures into the one
// AppException of the operation, keeping the original as its cause. Stateless
// function templates; safe on every thread.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

inline constexpr const char* kRunSyncHint = "Run `vesk sync`.";
inline constexpr const char* kRunEmbedHint = "Run `vesk system embed`.";
inline constexpr const char* kRunExtractHint = "Run `vesk system extract`.";
inline constexpr const char* kRetrySystemCommandHint = "Run the corresponding `vesk system` command again.";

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
    } catch (const SqliteError&) {
        throw app::AppException(app::AppError(app::AppError::Code::OPERATION_FAILED, message, remediation),
                                std::current_exception());
    }
}

// Read side: an AppException (such as the incompatible-index failure) passes
// through; every other failure becomes the operation's failure.
template <class Work>
auto translatingReadFailures(const char* message, const char* remediation, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const app::AppException&) {
        throw;
    } catch (...) {
        throw app::AppException(app::AppError(app::AppError::Code::OPERATION_FAILED, message, remediation),
                                std::current_exception());
    }
}

}  // namespace vesk::infra

// A system library opened on first use that cannot be loaded is something the
// user can mend by installing a package: it becomes OPERATION_FAILED naming it.
#pragma once

#include "vesk/app/common/app_error.hpp"
#include "vesk/support/shared_library.hpp"

namespace vesk::app {

inline AppError libraryUnavailableError(const support::SharedLibraryUnavailable& missing) {
    return AppError(AppError::Code::OPERATION_FAILED, missing.detail(), missing.remediation());
}

// Runs `load`, raising a library that cannot be loaded as that AppException, so
// no input/output handler on the way mistakes it for a failed transfer.
template <class Load>
auto loadingLibrary(Load&& load) -> decltype(load()) {
    try {
        return load();
    } catch (const support::SharedLibraryUnavailable& missing) {
        throw AppException(libraryUnavailableError(missing));
    }
}

}  // namespace vesk::app

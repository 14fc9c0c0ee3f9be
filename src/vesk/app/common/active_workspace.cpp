/*
 * Resolves a workspace through the injected resolver and keeps the first outcome in published_,
 * guarded by mutex_. The resolver is held by reference, so it must outlive this object. Callers
 * receive copies and never need the lock themselves. A named request or an init always goes
 * through the resolver and the comparison; only an unnamed request can be answered from the
 * published selection alone.
 */
#include "vesk/app/common/active_workspace.hpp"

#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {

ActiveWorkspace::ActiveWorkspace(const WorkspaceResolver& resolver) : resolver_(resolver) {}

WorkspaceSelection ActiveWorkspace::selectWorkspace(const std::optional<std::string>& requestedName) {
    if (!requestedName) {
        std::lock_guard lock(mutex_);
        if (published_) return *published_;
    }
    // Resolved outside the lock: it reads the file system.
    WorkspaceSelection candidate = resolver_.resolveWorkspace(requestedName);
    // published_ is looked at again because the lock was free during resolution: if another thread
    // published B while this one resolved A, the unnamed request returns B.
    if (!requestedName) {
        std::lock_guard lock(mutex_);
        // When another run published first, its selection stands, silently.
        if (!published_) published_ = candidate;
        return *published_;
    }
    return publishAndRejectDifferentSelection(candidate);
}

WorkspaceSelection ActiveWorkspace::selectWorkspaceForInit() {
    return publishAndRejectDifferentSelection(resolver_.resolveDirectoryLocalWorkspaceForInit());
}

WorkspaceSelection ActiveWorkspace::requireSelectedWorkspace() const {
    std::lock_guard lock(mutex_);
    if (!published_) throw support::IllegalState("workspace is not selected - run via CommandRunner");
    return *published_;
}

bool ActiveWorkspace::sameSelection(const WorkspaceSelection& a, const WorkspaceSelection& b) {
    return a.workspaceName() == b.workspaceName() && a.configFile() == b.configFile() && a.dbFile() == b.dbFile() &&
           a.logFile() == b.logFile() && a.lockFile() == b.lockFile();
}

WorkspaceSelection ActiveWorkspace::publishAndRejectDifferentSelection(const WorkspaceSelection& candidate) {
    // Check and store share one lock, so two racing first calls cannot both publish. Callers must
    // not already hold mutex_, which is not recursive.
    std::lock_guard lock(mutex_);
    if (!published_) {
        published_ = candidate;
        return candidate;
    }
    if (!sameSelection(*published_, candidate)) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "This Vesk process already selected workspace `" + published_->workspaceName() + "`.",
                           "Start a separate Vesk process to use another workspace.");
    }
    return *published_;
}

}  // namespace vesk::app

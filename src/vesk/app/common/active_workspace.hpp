// ActiveWorkspace: the one workspace selection of the process. The first
// successful selection is published and kept; a later run without a flag
// reuses it, and a different selection is refused. Thread-safe: concurrent
// first runs agree on one selection.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/app/common/workspace_selection.hpp"

namespace vesk::app {

class ActiveWorkspace {
public:
    using Source = WorkspaceSource;

    explicit ActiveWorkspace(const WorkspaceResolver& resolver);
    ActiveWorkspace(const ActiveWorkspace&) = delete;
    ActiveWorkspace& operator=(const ActiveWorkspace&) = delete;

    // Selects (or keeps) the process's workspace for an ordinary command.
    WorkspaceSelection selectWorkspace(const std::optional<std::string>& requestedName);
    // Selects the directory-local workspace of the working directory, for init.
    WorkspaceSelection selectWorkspaceForInit();
    // Throws IllegalState "workspace is not selected - run via CommandRunner" before any selection.
    WorkspaceSelection requireSelectedWorkspace() const;

    // Same name and the same four files; the source does not count.
    static bool sameSelection(const WorkspaceSelection& a, const WorkspaceSelection& b);

private:
    WorkspaceSelection publishAndRejectDifferentSelection(const WorkspaceSelection& candidate);

    const WorkspaceResolver& resolver_;
    mutable std::mutex mutex_;
    std::optional<WorkspaceSelection> published_;
};

}  // namespace vesk::app

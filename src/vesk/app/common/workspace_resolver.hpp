// WorkspaceResolver: decides which workspace a command works on (the
// --workspace flag, a directory-local ".vesk/local.yml" found upward from the
// working directory, VESK_DEFAULT_WORKSPACE, then "main") and lays out its
// configuration, database, log and lock files. Its inputs are fixed at
// construction, so it may be used from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/app/common/workspace_selection.hpp"
#include "vesk/support/paths.hpp"

namespace vesk::app {

class WorkspaceResolver {
public:
    using Environment = support::PathSupport::Environment;
    // Receives one-line warnings meant for standard error.
    using WarningSink = std::function<void(const std::string&)>;

    // The process environment, current directory and home directory as they are now.
    WorkspaceResolver();
    // An empty directory is a missing value ("workingDirectory", "homeDirectory").
    // Without a sink, warnings go to the process's standard error.
    WorkspaceResolver(Environment environment, const std::filesystem::path& workingDirectory,
                      const std::filesystem::path& homeDirectory, WarningSink warnings = {});

    // The selection for an ordinary command; `requestedName` is the --workspace value.
    WorkspaceSelection resolveWorkspace(const std::optional<std::string>& requestedName) const;
    // The directory-local workspace rooted at the working directory itself.
    WorkspaceSelection resolveDirectoryLocalWorkspaceForInit() const;

    // INVALID_REQUEST when nothing of the name survives canonicalisation.
    static std::string canonicalWorkspaceName(std::string_view raw);
    std::filesystem::path configHome() const;
    std::filesystem::path stateHome() const;
    // The nearest directory, from the working directory upward, holding
    // ".vesk/local.yml". An entry that is not a readable regular file is a
    // CONFIG_ERROR. A ".vesk" or "local.yml" owned by another user is skipped
    // with a warning, as version-control tools refuse foreign repositories.
    std::optional<std::filesystem::path> findLocalRoot() const;

    static WorkspaceSelection namedWorkspace(const std::string& name, WorkspaceSource source,
                                             const std::filesystem::path& configHome,
                                             const std::filesystem::path& stateHome);
    static WorkspaceSelection directoryLocalWorkspace(const std::filesystem::path& root,
                                                      const std::filesystem::path& stateHome);
    static std::filesystem::path logFile(const std::filesystem::path& stateHome, const std::string& name);
    static std::filesystem::path lockFile(const std::filesystem::path& stateHome, const std::string& name);
    // The first 16 hexadecimal digits of the SHA-256 of the UTF-8 text.
    static std::string shortSha256Hex(std::string_view text);
    static std::filesystem::path absolutePath(const std::filesystem::path& path);

    const Environment& environment() const { return environment_; }
    const std::filesystem::path& workingDirectory() const { return workingDirectory_; }
    const std::filesystem::path& homeDirectory() const { return homeDirectory_; }

private:
    Environment environment_;
    std::filesystem::path workingDirectory_;
    std::filesystem::path homeDirectory_;
    WarningSink warnings_;
};

}  // namespace vesk::app

/*
 * Turns a workspace request into a WorkspaceSelection in two steps: choose a name or a root
 * directory, then derive the four file paths from it. Named workspaces keep their configuration
 * under the config home and the rest under the state home, while a directory-local one keeps
 * configuration and database in its own .vesk directory and just its log and lock in the state
 * home. Paths are computed without creating anything. The directory search reads the file system
 * on each call, so results follow changes on disk.
 */
#include "vesk/app/common/workspace_resolver.hpp"

#include <cstdio>
#include <system_error>

#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/naming/name_canonicalizer.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/host_file_system.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace fs = std::filesystem;
namespace HostFileSystem = support::HostFileSystem;

namespace {

void printWarning(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Tests for emptiness before normalising, so that an empty path is reported under its own field
// name.
fs::path requiredDirectory(const fs::path& path, const char* field) {
    if (path.empty()) throw support::MissingValue(field);
    return absoluteNormalized(path);
}

}  // namespace

WorkspaceResolver::WorkspaceResolver()
    : WorkspaceResolver(support::PathSupport::processEnvironment(), fs::current_path(),
                        support::PathSupport::userHomeDirectory()) {}

// warnings_ ends up callable even when no sink is given, so findLocalRoot calls it unchecked; an
// empty std::function would throw std::bad_function_call there.
WorkspaceResolver::WorkspaceResolver(Environment environment, const fs::path& workingDirectory,
                                     const fs::path& homeDirectory, WarningSink warnings)
    : environment_(std::move(environment)),
      workingDirectory_(requiredDirectory(workingDirectory, "workingDirectory")),
      homeDirectory_(requiredDirectory(homeDirectory, "homeDirectory")),
      warnings_(warnings ? std::move(warnings) : WarningSink(printWarning)) {}

// The first source that applies wins, and its failure is final: a requested name with nothing left
// after canonicalisation throws instead of falling through to the next source. A requested name
// also skips the directory search, so a broken local.yml nearby cannot stop the command.
WorkspaceSelection WorkspaceResolver::resolveWorkspace(const std::optional<std::string>& requestedName) const {
    fs::path config = configHome();
    fs::path state = stateHome();
    if (requestedName) return namedWorkspace(canonicalWorkspaceName(*requestedName), WorkspaceSource::FLAG, config, state);
    if (std::optional<fs::path> root = findLocalRoot()) return directoryLocalWorkspace(*root, state);
    auto fromEnvironment = environment_.find("VESK_DEFAULT_WORKSPACE");
    // A blank variable counts as unset and leads to "main"; a non-blank one that canonicalises to
    // nothing throws.
    if (fromEnvironment != environment_.end() && !support::isBlank(fromEnvironment->second)) {
        return namedWorkspace(canonicalWorkspaceName(fromEnvironment->second), WorkspaceSource::ENVIRONMENT, config,
                              state);
    }
    return namedWorkspace("main", WorkspaceSource::DEFAULT, config, state);
}

// Takes the working directory without searching upward, so a workspace in a parent directory is
// not picked in its place.
WorkspaceSelection WorkspaceResolver::resolveDirectoryLocalWorkspaceForInit() const {
    return directoryLocalWorkspace(workingDirectory_, stateHome());
}

std::string WorkspaceResolver::canonicalWorkspaceName(std::string_view raw) {
    std::string name = domain::NameCanonicalizer::canonicalize(raw);
    if (name.empty()) {
        throw AppException(AppError::Code::INVALID_REQUEST, "Workspace name is empty after canonicalization.",
                           "Choose a workspace name containing letters or numbers.");
    }
    return name;
}

fs::path WorkspaceResolver::configHome() const {
    return support::PathSupport::xdgHome(environment_, "XDG_CONFIG_HOME", homeDirectory_, ".config") / "vesk";
}

fs::path WorkspaceResolver::stateHome() const {
    return support::PathSupport::xdgHome(environment_, "XDG_STATE_HOME", homeDirectory_, ".local/state") / "vesk";
}

// Climbs one parent at a time: from /a/b it tries /a/b, then /a, then /. A candidate owned by
// another user does not end the climb, but an unreadable one does, with an exception.
std::optional<fs::path> WorkspaceResolver::findLocalRoot() const {
    fs::path directory = workingDirectory_;
    while (true) {
        fs::path veskDirectory = directory / ".vesk";
        fs::path config = veskDirectory / "local.yml";
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as present and goes
        // through the checks below instead of being passed over as absent.
        if (fs::exists(fs::symlink_status(config, error))) {
            // Ownership is tested first, so another user's unreadable file causes a warning rather
            // than a CONFIG_ERROR.
            if (HostFileSystem::ownedByAnotherUser(veskDirectory) || HostFileSystem::ownedByAnotherUser(config)) {
                warnings_("Warning: Ignoring the directory-local workspace in " + veskDirectory.string() +
                          " because it is owned by another user.");
            } else {
                // Unlike the test above, status follows links, so a link to a readable regular
                // file is accepted.
                std::error_code targetError;
                if (fs::is_regular_file(fs::status(config, targetError)) && HostFileSystem::isReadable(config)) {
                    return directory;
                }
                throw AppException(AppError::Code::CONFIG_ERROR, "Workspace config is not readable: " + config.string(),
                                   "Fix the file permissions and retry.");
            }
        }
        // The parent path of the root directory is the root itself, which is what ends the loop
        // there.
        fs::path parent = directory.parent_path();
        if (parent.empty() || parent == directory) return std::nullopt;
        directory = parent;
    }
}

// For "main" this gives main.yml in the config home, and main.sqlite, logs/main.log and
// locks/main.lock in the state home. The name goes into the paths unaltered, which is why
// resolveWorkspace canonicalises user input first.
WorkspaceSelection WorkspaceResolver::namedWorkspace(const std::string& name, WorkspaceSource source,
                                                     const fs::path& configHome, const fs::path& stateHome) {
    return WorkspaceSelection(name, source, configHome / (name + ".yml"), stateHome / (name + ".sqlite"),
                              logFile(stateHome, name), lockFile(stateHome, name));
}

// The name is derived from the normalised root path, so /p and /p/. share one log and one lock.
// Moving the directory changes the name, and with it the log and lock, while configuration and
// database move along inside .vesk.
WorkspaceSelection WorkspaceResolver::directoryLocalWorkspace(const fs::path& root, const fs::path& stateHome) {
    fs::path absoluteRoot = absolutePath(root);
    std::string name = "local-" + shortSha256Hex(absoluteRoot.string());
    fs::path veskDirectory = absoluteRoot / ".vesk";
    return WorkspaceSelection(name, WorkspaceSource::DIRECTORY_LOCAL, veskDirectory / "local.yml",
                              veskDirectory / "local.sqlite", logFile(stateHome, name), lockFile(stateHome, name));
}

fs::path WorkspaceResolver::logFile(const fs::path& stateHome, const std::string& name) {
    return stateHome / "logs" / (name + ".log");
}

fs::path WorkspaceResolver::lockFile(const fs::path& stateHome, const std::string& name) {
    return stateHome / "locks" / (name + ".lock");
}

// Keeps 64 of the digest's 256 bits, which makes a directory-local name 22 characters long: six
// for "local-" and sixteen digits.
std::string WorkspaceResolver::shortSha256Hex(std::string_view text) {
    return support::Hashing::sha256HexUtf8(text).substr(0, 16);
}

fs::path WorkspaceResolver::absolutePath(const fs::path& path) { return absoluteNormalized(path); }

}  // namespace vesk::app

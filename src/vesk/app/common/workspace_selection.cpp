/*
 * Holds the outcome of workspace selection, together with the path normalisation it rests on. All
 * four paths pass through the same check and normalisation during construction, so a selection
 * never starts out with an empty or relative path, and spellings that differ only by "." or ".."
 * compare equal. Normalisation is lexical: symbolic links are not resolved.
 */
#include "vesk/app/common/workspace_selection.hpp"

#include "vesk/support/errors.hpp"

namespace vesk::app {

std::string_view sourceName(WorkspaceSource source) {
    switch (source) {
        case WorkspaceSource::FLAG:
            return "FLAG";
        case WorkspaceSource::ENVIRONMENT:
            return "ENVIRONMENT";
        case WorkspaceSource::DIRECTORY_LOCAL:
            return "DIRECTORY_LOCAL";
        case WorkspaceSource::DEFAULT:
            return "DEFAULT";
    }
    return "DEFAULT";
}

std::filesystem::path absoluteNormalized(const std::filesystem::path& path) {
    std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
    // lexically_normal keeps a trailing separator: /a/b/ has an empty filename, and its parent
    // path is /a/b. The root / has no filename either, but it also has no relative part and stays
    // as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

namespace {

std::filesystem::path required(const std::filesystem::path& path, const char* field) {
    if (path.empty()) throw support::MissingValue(field);
    return absoluteNormalized(path);
}

}  // namespace

WorkspaceSelection::WorkspaceSelection(std::string workspaceName, WorkspaceSource selectionSource,
                                       std::filesystem::path configFile, std::filesystem::path dbFile,
                                       std::filesystem::path logFile, std::filesystem::path lockFile)
    : workspaceName_(std::move(workspaceName)),
      selectionSource_(selectionSource),
      configFile_(required(configFile, "configFile")),
      dbFile_(required(dbFile, "dbFile")),
      logFile_(required(logFile, "logFile")),
      lockFile_(required(lockFile, "lockFile")) {}

std::string WorkspaceSelection::toString() const {
    return "WorkspaceSelection[workspaceName=" + workspaceName_ +
           ", selectionSource=" + std::string(sourceName(selectionSource_)) + ", configFile=" + configFile_.string() +
           ", dbFile=" + dbFile_.string() + ", logFile=" + logFile_.string() + ", lockFile=" + lockFile_.string() +
           "]";
}

}  // namespace vesk::app

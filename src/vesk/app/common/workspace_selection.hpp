// WorkspaceSelection: which workspace a process works on, how it was chosen,
// and where its four files lie (absolute, normalised). Immutable value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::app {

// How a workspace was chosen (ActiveWorkspace::Source).
enum class WorkspaceSource { FLAG, ENVIRONMENT, DIRECTORY_LOCAL, DEFAULT };

// "FLAG", "ENVIRONMENT", "DIRECTORY_LOCAL", "DEFAULT".
std::string_view sourceName(WorkspaceSource source);

class WorkspaceSelection {
public:
    // The paths are made absolute against the current directory and normalised;
    // an empty path is a missing value named by its field.
    WorkspaceSelection(std::string workspaceName, WorkspaceSource selectionSource, std::filesystem::path configFile,
                       std::filesystem::path dbFile, std::filesystem::path logFile, std::filesystem::path lockFile);

    const std::string& workspaceName() const { return workspaceName_; }
    WorkspaceSource selectionSource() const { return selectionSource_; }
    const std::filesystem::path& configFile() const { return configFile_; }
    const std::filesystem::path& dbFile() const { return dbFile_; }
    const std::filesystem::path& logFile() const { return logFile_; }
    const std::filesystem::path& lockFile() const { return lockFile_; }

    bool operator==(const WorkspaceSelection& other) const = default;
    // Diagnostics only.
    std::string toString() const;

private:
    std::string workspaceName_;
    WorkspaceSource selectionSource_;
    std::filesystem::path configFile_;
    std::filesystem::path dbFile_;
    std::filesystem::path logFile_;
    std::filesystem::path lockFile_;
};

// Absolute against the current directory, "." and ".." removed, no trailing separator.
std::filesystem::path absoluteNormalized(const std::filesystem::path& path);

}  // namespace vesk::app

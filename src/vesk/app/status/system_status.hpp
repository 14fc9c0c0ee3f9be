// SystemStatus: the health report behind `vesk status`: the workspace's
// files, the index database's state, every project with its statistics, the
// managed artifacts, warnings that name the fixing command, and tips. Only
// reads; never creates the index. Holds no state of its own beyond its
// collaborators, so it may serve several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/artifact_provisioner.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/index_statistics.hpp"
#include "vesk/app/project/project_view.hpp"

namespace vesk::app {

class SystemStatus {
public:
    class StatusResult final : public Renderable {
    public:
        StatusResult(std::string workspace, std::string source, std::string configFile, bool configExists,
                     std::string databaseFile, bool databaseExists, std::int64_t databaseSize, std::string logFile,
                     std::string lockFile, std::vector<ProjectView> projects,
                     std::vector<ArtifactProvisioner::ArtifactState> artifacts, std::string indexStatus,
                     std::vector<std::string> warnings);

        const std::string& workspace() const { return workspace_; }
        const std::string& source() const { return source_; }
        const std::string& configFile() const { return configFile_; }
        bool configExists() const { return configExists_; }
        const std::string& databaseFile() const { return databaseFile_; }
        bool databaseExists() const { return databaseExists_; }
        std::int64_t databaseSize() const { return databaseSize_; }
        const std::string& logFile() const { return logFile_; }
        const std::string& lockFile() const { return lockFile_; }
        const std::vector<ProjectView>& projects() const { return projects_; }
        const std::vector<ArtifactProvisioner::ArtifactState>& artifacts() const { return artifacts_; }
        const std::string& indexStatus() const { return indexStatus_; }
        const std::vector<std::string>& warnings() const { return warnings_; }

        // Text only; any other format is refused before anything is written.
        void render(OutputFormat format, TextWriter& out) const override;
        // Absent texts and empty lists are left out; booleans and the size always written.
        void writeJson(support::JsonWriter& json) const override;
        std::string toString() const;
        bool operator==(const StatusResult& other) const = default;

    private:
        std::string workspace_;
        std::string source_;
        std::string configFile_;
        bool configExists_;
        std::string databaseFile_;
        bool databaseExists_;
        std::int64_t databaseSize_;
        std::string logFile_;
        std::string lockFile_;
        std::vector<ProjectView> projects_;
        std::vector<ArtifactProvisioner::ArtifactState> artifacts_;
        std::string indexStatus_;
        std::vector<std::string> warnings_;
    };

    struct IndexInspection {
        std::string indexStatus;
        std::map<std::string, ProjectStats> projectStats;
        std::vector<std::string> warnings;
    };

    SystemStatus(const ConfigStore& configStore, ArtifactProvisioner& artifacts, IndexStatistics& workspaceIndex);
    SystemStatus(const SystemStatus&) = delete;
    SystemStatus& operator=(const SystemStatus&) = delete;

    // An invalid configuration fails with the store's CONFIG_ERROR; failures
    // of the artifact port pass unchanged. Index problems become the index
    // status and a warning.
    StatusResult status(const std::string& workspace, const std::string& source,
                        const std::filesystem::path& configFile, const std::filesystem::path& databaseFile,
                        const std::filesystem::path& logFile, const std::filesystem::path& lockFile) const;

    IndexInspection inspectIndexHealth(const std::filesystem::path& databaseFile,
                                       const std::vector<std::string>& projects) const;
    static std::vector<std::string> projectHealthWarnings(const std::vector<ProjectView>& projects, bool indexReady);
    static std::vector<std::string> indexGapWarnings(const std::string& project, const ProjectStats& stats);
    // Field sums when every view has statistics (also for none), else zeros;
    // `known` tells which.
    static ProjectStats calculateProjectTotals(const std::vector<ProjectView>& projects, bool& known);

private:
    const ConfigStore& configStore_;
    ArtifactProvisioner& artifacts_;
    IndexStatistics& workspaceIndex_;
};

}  // namespace vesk::app

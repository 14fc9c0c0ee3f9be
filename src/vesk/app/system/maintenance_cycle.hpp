// MaintenanceCycle: what `vesk sync` runs under the workspace write lock. It
// loads the configuration once and runs the incremental scan, the extraction
// of pending documents, the embedding of every project and the index
// clean-up, in this order, and returns the five phase reports with the pull
// report it was given first. A failing phase ends the cycle at once (what the
// earlier phases wrote stays). Stateless; runs on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "vesk/app/common/progress_event.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/content_extraction.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/app/system/index_cleanup.hpp"
#include "vesk/app/system/operation_report.hpp"
#include "vesk/app/system/project_scanning.hpp"

namespace vesk::app {

// The phases the cycle runs; each has one implementation in the program and a
// fake in the cycle's tests.
class MaintenancePhases {
public:
    using ProgressListener = std::function<void(const ProgressEvent&)>;

    MaintenancePhases() = default;
    virtual ~MaintenancePhases() = default;
    MaintenancePhases(const MaintenancePhases&) = delete;
    MaintenancePhases& operator=(const MaintenancePhases&) = delete;

    virtual OperationReport scan(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                 const WriteLock::Token& token, const ProgressListener& progress) = 0;
    virtual OperationReport extract(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                    const WriteLock::Token& token, const ProgressListener& progress) = 0;
    virtual OperationReport embed(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                  const WriteLock::Token& token, const ProgressListener& progress) = 0;
    virtual OperationReport clean(const std::filesystem::path& dbFile, const WriteLock::Token& token) = 0;
};

class MaintenanceCycle {
public:
    using ProgressListener = std::function<void(const ProgressEvent&)>;

    // Each is required, checked in this order (MissingValue "configStore",
    // "projectScanning", "contentExtraction", "embeddingGeneration", "indexCleanup").
    MaintenanceCycle(const ConfigStore* configStore, const ProjectScanning* projectScanning,
                     const ContentExtraction* contentExtraction, const EmbeddingGeneration* embeddingGeneration,
                     const IndexCleanup* indexCleanup);
    // The same cycle over other phases (tests).
    MaintenanceCycle(const ConfigStore* configStore, MaintenancePhases* phases);
    ~MaintenanceCycle();
    MaintenanceCycle(const MaintenanceCycle&) = delete;
    MaintenanceCycle& operator=(const MaintenanceCycle&) = delete;

    SyncReport sync(const std::filesystem::path& configFile, const std::filesystem::path& dbFile,
                    const OperationReport& pullReport, const WriteLock::Token& token,
                    const ProgressListener& progress) const;

private:
    const ConfigStore& configStore_;
    std::unique_ptr<MaintenancePhases> ownedPhases_;
    MaintenancePhases& phases_;
};

}  // namespace vesk::app

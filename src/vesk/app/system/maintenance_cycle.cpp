/*
 * Runs the phases of a sync one after another over the same configuration, database file and lock
 * token, and gathers their reports. The cycle sees only the phase interface: one constructor wraps
 * the four services in an adapter that it owns, the other borrows phases from the caller. Missing
 * parts are refused at construction, so sync() needs no null checks.
 */
#include "vesk/app/system/maintenance_cycle.hpp"

#include "vesk/support/errors.hpp"

namespace vesk::app {

namespace fs = std::filesystem;

namespace {

// The program's phases: the four services, the embed phase over every project.
class ServicePhases final : public MaintenancePhases {
public:
    ServicePhases(const ProjectScanning& scanning, const ContentExtraction& extraction,
                  const EmbeddingGeneration& embedding, const IndexCleanup& cleanup)
        : scanning_(scanning), extraction_(extraction), embedding_(embedding), cleanup_(cleanup) {}

    OperationReport scan(const domain::VeskConfig& config, const fs::path& dbFile, const WriteLock::Token& token,
                         const ProgressListener& progress) override {
        return scanning_.scan(config, dbFile, token, progress, false);
    }
    OperationReport extract(const domain::VeskConfig& config, const fs::path& dbFile, const WriteLock::Token& token,
                            const ProgressListener& progress) override {
        return extraction_.extractPending(config, dbFile, token, progress);
    }
    OperationReport embed(const domain::VeskConfig& config, const fs::path& dbFile, const WriteLock::Token& token,
                          const ProgressListener& progress) override {
        return embedding_.generate(config, dbFile, {}, token, progress);
    }
    OperationReport clean(const fs::path& dbFile, const WriteLock::Token& token) override {
        return cleanup_.removeOrphans(dbFile, token);
    }

private:
    // Borrowed, not owned: the services must outlive the cycle that holds this adapter.
    const ProjectScanning& scanning_;
    const ContentExtraction& extraction_;
    const EmbeddingGeneration& embedding_;
    const IndexCleanup& cleanup_;
};

// Turns a required pointer into a reference, or throws MissingValue with the field's name.
template <class T>
const T& required(const T* value, const char* field) {
    if (value == nullptr) throw support::MissingValue(field);
    return *value;
}

std::unique_ptr<MaintenancePhases> servicePhases(const ProjectScanning* scanning, const ContentExtraction* extraction,
                                                 const EmbeddingGeneration* embedding, const IndexCleanup* cleanup) {
    // Checked in separate statements because C++ leaves the evaluation order of function arguments
    // open; with several services missing, the first one here is the one named.
    const ProjectScanning& s = required(scanning, "projectScanning");
    const ContentExtraction& x = required(extraction, "contentExtraction");
    const EmbeddingGeneration& e = required(embedding, "embeddingGeneration");
    const IndexCleanup& c = required(cleanup, "indexCleanup");
    return std::make_unique<ServicePhases>(s, x, e, c);
}

}  // namespace

// Members are initialized in the order of their declaration, not of this list. ownedPhases_ must
// stay declared before phases_, which refers to the object it holds, and after configStore_, whose
// check comes first.
MaintenanceCycle::MaintenanceCycle(const ConfigStore* configStore, const ProjectScanning* projectScanning,
                                   const ContentExtraction* contentExtraction,
                                   const EmbeddingGeneration* embeddingGeneration, const IndexCleanup* indexCleanup)
    : configStore_(required(configStore, "configStore")),
      ownedPhases_(servicePhases(projectScanning, contentExtraction, embeddingGeneration, indexCleanup)),
      phases_(*ownedPhases_) {}

// ownedPhases_ stays null here, so the caller keeps ownership and must keep the phases alive as
// long as the cycle.
MaintenanceCycle::MaintenanceCycle(const ConfigStore* configStore, MaintenancePhases* phases)
    : configStore_(required(configStore, "configStore")),
      phases_(phases ? *phases : throw support::MissingValue("phases")) {}

MaintenanceCycle::~MaintenanceCycle() = default;

SyncReport MaintenanceCycle::sync(const fs::path& configFile, const fs::path& dbFile, const OperationReport& pullReport,
                                  const WriteLock::Token& token, const ProgressListener& progress) const {
    // Loaded before the first phase, so a configuration that fails to load stops the sync before
    // any phase has run.
    const domain::VeskConfig config = configStore_.load(configFile);
    // Nothing is caught here: an exception from a phase skips the later ones and reaches the
    // caller in place of a SyncReport, so the reports already collected are lost.
    OperationReport scan = phases_.scan(config, dbFile, token, progress);
    OperationReport extract = phases_.extract(config, dbFile, token, progress);
    OperationReport embed = phases_.embed(config, dbFile, token, progress);
    // Runs last, so it works on the index as the other three phases left it.
    OperationReport clean = phases_.clean(dbFile, token);
    return SyncReport({pullReport, std::move(scan), std::move(extract), std::move(embed), std::move(clean)});
}

}  // namespace vesk::app

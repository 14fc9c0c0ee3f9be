/*
 * Runs the whole upkeep sequence in a fixed order: pull the artifacts, resolve the workspace, take
 * its write lock, run the cycle, emit the report. The pull report is carried into the cycle so
 * that the final report can cover both.
 */
#include "vesk/cli/sync/sync_command.hpp"

#include <memory>

#include "vesk/app/system/operation_report.hpp"
#include "vesk/cli/common/write_lock_guard.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {

SyncCommand::SyncCommand(const app::ArtifactProvisioning& artifactProvisioning,
                         const app::MaintenanceCycle& maintenanceCycle, app::WriteLock* writeLock,
                         const app::ActiveWorkspace* workspace)
    : artifactProvisioning_(artifactProvisioning),
      maintenanceCycle_(maintenanceCycle),
      writeLock_(writeLock),
      workspace_(workspace) {}

void SyncCommand::declare(CommandSpec& spec) {
    spec.description({"Run pull, incremental scan, extract, embed, and clean, then exit."});
}

int SyncCommand::call() {
    // Checked before the pull, so a command built without its collaborators fails before any
    // download starts.
    if (writeLock_ == nullptr || workspace_ == nullptr) {
        throw support::IllegalState("write commands must run via CommandRunner");
    }
    app::Invocation& run = invocation();
    const ProgressListener listener = CliCommand::progress(run);
    const app::OperationReport pull = artifactProvisioning_.pullAsOperationReport(listener);
    const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
    // The guard has to be a named local: a temporary would be gone at the end of this statement,
    // and the cycle would run without the lock.
    const WriteLockGuard lock(writeLock_->acquire(selection.lockFile(), "vesk sync"));
    run.emit(std::make_shared<app::SyncReport>(
                 maintenanceCycle_.sync(selection.configFile(), selection.dbFile(), pull, lock.token(), listener)),
             app::OutputFormat::text);
    return 0;
}

}  // namespace vesk::cli

// `vesk sync`: pulls the managed artifacts (outside the lock), then runs the
// maintenance cycle under the workspace write lock and prints its five phase
// reports before the lock is released. One object per run.
#pragma once

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/artifact_provisioning.hpp"
#include "vesk/app/system/maintenance_cycle.hpp"
#include "vesk/cli/common/cli_command.hpp"

namespace vesk::cli {

class SyncCommand final : public CliCommand {
public:
    // The write lock and the workspace come from the container; without them
    // the command refuses to run.
    SyncCommand(const app::ArtifactProvisioning& artifactProvisioning, const app::MaintenanceCycle& maintenanceCycle,
                app::WriteLock* writeLock, const app::ActiveWorkspace* workspace);

    void declare(CommandSpec& spec) override;
    int call() override;

private:
    const app::ArtifactProvisioning& artifactProvisioning_;
    const app::MaintenanceCycle& maintenanceCycle_;
    app::WriteLock* writeLock_;
    const app::ActiveWorkspace* workspace_;
};

}  // namespace vesk::cli

// `vesk system`: the group of single maintenance steps. `scan` rebuilds the
// document index from a full rescan under the workspace write lock and prints
// the scan report. One object per run, used by the thread that runs it.
#pragma once

#include <functional>
#include <memory>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/common/cli_command.hpp"

namespace vesk::cli {

class SystemCommand final : public SubcommandRequiredCommand {
public:
    using Before = std::function<void(app::Invocation&)>;
    using Action = std::function<std::shared_ptr<const app::Renderable>(const app::WriteLock::Token&, app::Invocation&)>;

    // The write lock and the workspace come from the container; without them
    // the locked subcommands refuse to run.
    SystemCommand(const app::ProjectScanning& projectScanning, app::WriteLock* writeLock,
                  const app::ActiveWorkspace* workspace);

    void declare(CommandSpec& spec) override;

    int scan();

    // Runs `before` outside the lock, then `action` under the workspace write
    // lock owned by the invoked subcommand's name, and emits its result as
    // text before the lock is released (on every path).
    int locked(const Before& before, const Action& action);
    int locked(const Action& action);

private:
    const app::ProjectScanning& projectScanning_;
    app::WriteLock* writeLock_;
    const app::ActiveWorkspace* workspace_;
};

}  // namespace vesk::cli

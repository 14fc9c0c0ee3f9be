// `vesk init`: creates the directory-local workspace that the runner selected
// for the working directory and prints the initializer's result as text. No
// write lock: the initializer only ever creates, never replaces. One object
// per run, used by the thread that runs it.
#pragma once

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/init/workspace_initializer.hpp"
#include "vesk/cli/common/cli_command.hpp"

namespace vesk::cli {

class InitCommand final : public CliCommand {
public:
    InitCommand(const app::WorkspaceInitializer& workspaceInitializer, const app::ActiveWorkspace& workspace);

    void declare(CommandSpec& spec) override;
    int call() override;

private:
    const app::WorkspaceInitializer& workspaceInitializer_;
    const app::ActiveWorkspace& workspace_;
};

}  // namespace vesk::cli

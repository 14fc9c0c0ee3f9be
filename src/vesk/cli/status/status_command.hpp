// `vesk status`: the health report of the selected workspace, printed as
// text. Only reads; takes no write lock and never creates the index. One
// object per run, used by the thread that runs it.
#pragma once

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/status/system_status.hpp"
#include "vesk/cli/common/cli_command.hpp"

namespace vesk::cli {

class StatusCommand final : public CliCommand {
public:
    StatusCommand(const app::SystemStatus& systemStatus, const app::ActiveWorkspace& workspace);

    void declare(CommandSpec& spec) override;
    int call() override;

private:
    const app::SystemStatus& systemStatus_;
    const app::ActiveWorkspace& workspace_;
};

}  // namespace vesk::cli

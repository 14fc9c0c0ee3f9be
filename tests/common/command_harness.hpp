// Runs commands through the real command runner and captures what they
// print: a workspace over temporary XDG folders, an in-memory configuration
// store and a recording write lock. A test (or a harness for one command
// group) hands it the command table once, then runs command lines. One
// harness per test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/invocation.hpp"
#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/cli/command_tree.hpp"
#include "vesk/exec/command_runner.hpp"

namespace vesk::testing {

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::shared_ptr<const app::Renderable> result;
};

class CommandHarness {
public:
    CommandHarness()
        : resolver_({{"XDG_CONFIG_HOME", (dirs_ / "config").string()}, {"XDG_STATE_HOME", (dirs_ / "state").string()},
                     {"XDG_DATA_HOME", (dirs_ / "data").string()}},
                    dirs_.folder("work"), dirs_.folder("home"), [](const std::string&) {}),
          workspace_(resolver_) {}
    CommandHarness(const CommandHarness&) = delete;
    CommandHarness& operator=(const CommandHarness&) = delete;

    CommandRun run(const std::vector<std::string>& arguments) {
        auto out = std::make_unique<app::BufferWriter>();
        auto err = std::make_unique<app::BufferWriter>();
        app::BufferWriter* outText = out.get();
        app::BufferWriter* errText = err.get();
        app::Invocation invocation(std::move(out), std::move(err), false, false);
        CommandRun run;
        run.exitCode = runner_->run(arguments, invocation);
        run.out = outText->text();
        run.err = errText->text();
        run.result = invocation.result();
        return run;
    }

    const app::ActiveWorkspace& workspace() const { return workspace_; }

    TempTree folders;  // project folders
    MemoryConfigStore store;
    RecordingWriteLock lock;

protected:
    // The commands `run` knows; called once, before the first run.
    void useCommands(cli::CommandTable table) {
        table_ = std::move(table);
        runner_ = std::make_unique<exec::CommandRunner>(&workspace_, table_);
    }

    TempTree dirs_;
    app::WorkspaceResolver resolver_;
    app::ActiveWorkspace workspace_;

private:
    cli::CommandTable table_;
    std::unique_ptr<exec::CommandRunner> runner_;
};

}  // namespace vesk::testing

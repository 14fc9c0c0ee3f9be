/*
 * Passes the configuration path of the selected workspace to the initializer and emits what it
 * returns, ending with 0 unless something throws.
 */
#include "vesk/cli/init/init_command.hpp"

#include <memory>

namespace vesk::cli {

InitCommand::InitCommand(const app::WorkspaceInitializer& workspaceInitializer, const app::ActiveWorkspace& workspace)
    : workspaceInitializer_(workspaceInitializer), workspace_(workspace) {}

void InitCommand::declare(CommandSpec& spec) {
    spec.description({"Create a directory-local workspace.",
                      "Rejected in the home directory; an existing valid workspace is left unchanged."});
}

int InitCommand::call() {
    app::Invocation& run = invocation();
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    auto result = std::make_shared<app::WorkspaceInitializer::InitResult>(
        workspaceInitializer_.initialize(selection.configFile()));
    // The format is fixed because declare() adds no option to choose one.
    run.emit(std::move(result), app::OutputFormat::text);
    return 0;
}

}  // namespace vesk::cli

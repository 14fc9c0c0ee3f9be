/*
 * Resolves the selected workspace, hands its name, origin and file paths to the status service,
 * and emits the resulting report on the current invocation. A failure to resolve the workspace
 * leaves through the exception, before anything is emitted.
 */
#include "vesk/cli/status/status_command.hpp"

#include <memory>

#include "vesk/support/text.hpp"

namespace vesk::cli {

StatusCommand::StatusCommand(const app::SystemStatus& systemStatus, const app::ActiveWorkspace& workspace)
    : systemStatus_(systemStatus), workspace_(workspace) {}

void StatusCommand::declare(CommandSpec& spec) {
    spec.description({"Show workspace paths, project statistics, warnings, and model information."});
}

int StatusCommand::call() {
    app::Invocation& run = invocation();
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    // The report receives the origin of the selection as a lower-case word.
    const std::string source = support::toLowerRoot(app::sourceName(selection.selectionSource()));
    run.emit(std::make_shared<app::SystemStatus::StatusResult>(
                 systemStatus_.status(selection.workspaceName(), source, selection.configFile(), selection.dbFile(),
                                      selection.logFile(), selection.lockFile())),
             app::OutputFormat::text);
    return 0;
}

}  // namespace vesk::cli

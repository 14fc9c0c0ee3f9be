#include "vesk/cli/system/system_command.hpp"

#include "vesk/app/system/operation_report.hpp"
#include "vesk/cli/vesk_command.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {

SystemCommand::SystemCommand(const app::ProjectScanning& projectScanning, app::WriteLock* writeLock,
                             const app::ActiveWorkspace* workspace)
    : projectScanning_(projectScanning), writeLock_(writeLock), workspace_(workspace) {}

void SystemCommand::declare(CommandSpec& spec) {
    spec.description({"Run diagnostics and maintenance; prefer sync for routine use."});
    auto scan = std::make_unique<CommandSpec>("scan");
    scan->description(
        {"Fully rescan every included file and rebuild the index.", "Always rereads files and commits in batches."});
    scan->execute([this] { return this->scan(); });
    spec.addSubcommand(std::move(scan));
}

int SystemCommand::scan() {
    return locked([this](const app::WriteLock::Token& token, app::Invocation& invocation) {
        const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
        return std::make_shared<app::OperationReport>(projectScanning_.scanAll(
            selection.configFile(), selection.dbFile(), token, CliCommand::progress(invocation)));
    });
}

int SystemCommand::locked(const Action& action) {
    return locked([](app::Invocation&) {}, action);
}

int SystemCommand::locked(const Before& before, const Action& action) {
    if (writeLock_ == nullptr || workspace_ == nullptr) {
        throw support::IllegalState("write commands must run via CommandRunner");
    }
    CommandSpec& leaf = leafSpec();
    app::Invocation& invocation = VeskCommand::invocation(&leaf);
    before(invocation);
    const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
    const std::unique_ptr<app::WriteLock::Token> token = writeLock_->acquire(selection.lockFile(), leaf.qualifiedName());
    try {
        invocation.emit(action(*token, invocation), app::OutputFormat::text);
    } catch (...) {
        try {
            token->close();
        } catch (...) {
            // The failure of the command is the one to report.
        }
        throw;
    }
    token->close();
    return 0;
}

}  // namespace vesk::cli

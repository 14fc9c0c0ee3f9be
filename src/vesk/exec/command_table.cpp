// How to add a command: write its class (derived from CliCommand, or from
// SubcommandRequiredCommand for a group whose operations are its
// subcommands), declare its help lines, options, parameters and operation
// subcommands in its declare(), and add one entry to the table below at its
// place in the root's order (project, sync, search, get, server, context,
// status, init, system). The entry's factory takes the command's services
// from the container; register any new service in exec/components.cpp.

#include "vesk/exec/command_table.hpp"

#include "vesk/cli/context/context_command.hpp"
#include "vesk/cli/get/get_command.hpp"
#include "vesk/cli/init/init_command.hpp"
#include "vesk/cli/project/project_command.hpp"
#include "vesk/cli/search/search_command.hpp"
#include "vesk/cli/server/server_command.hpp"
#include "vesk/cli/status/status_command.hpp"
#include "vesk/cli/sync/sync_command.hpp"
#include "vesk/cli/system/system_command.hpp"
#include "vesk/exec/command_runner.hpp"

namespace vesk::exec {

// Builds the list of root commands, each with a factory that creates its command object on demand.
// Building the table asks the container for nothing; a factory looks up its services when it is
// called. The factories capture the container by reference, so it must outlive the table and every
// copy of it. Capturing the parameter c this way is sound after the function returns, because the
// capture refers to the container itself.
cli::CommandTable commandTable(ComponentContainer& c) {
    return {
        {"project", {}, "Manage projects.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             // The language does not fix the order in which these arguments are evaluated, so no
             // service may rely on another in this list being fetched first.
             return std::make_unique<cli::ProjectCommand>(c.get<app::ConfigStore>(), c.get<app::DocumentReader>(),
                                                     c.get<app::IndexStatistics>(), c.get<app::WriteLock>(), c.get<app::ProjectScanning>(),
                                                     c.get<app::ActiveWorkspace>());
         }},
        {"sync", {}, "Run pull, incremental scan, extract, embed, and clean, then exit.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             // The lock and the workspace are passed by address here, but get returns references,
             // so the pointers are not null; they must stay valid as long as the command uses
             // them.
             return std::make_unique<cli::SyncCommand>(c.get<app::ArtifactProvisioning>(), c.get<app::MaintenanceCycle>(),
                                                  &c.get<app::WriteLock>(), &c.get<app::ActiveWorkspace>());
         }},
        {"search", {"s"}, "Hybrid search using lexical, vector, and HyDE retrieval (default mode).",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             return std::make_unique<cli::SearchCommand>(c.get<app::DocumentSearch>(), c.get<app::ActiveWorkspace>());
         }},
        {"get", {}, "Resolve targets and return indexed document content.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             return std::make_unique<cli::GetCommand>(c.get<app::ConfigStore>(), c.get<app::DocumentReader>(),
                                                 c.get<app::ActiveWorkspace>());
         }},
        {"server", {}, "Start the Vesk service in HTTP mode.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             // Unlike the other entries, this one passes functions instead of services, so
             // creating the command fetches none of them; each lookup happens when its function is
             // called. The explicit reference return types matter: without them the lambdas would
             // return by value and try to copy the service.
             return std::make_unique<cli::ServerCommand>(
                 [&c]() -> http::HttpServerConfiguration& { return c.get<http::HttpServerConfiguration>(); },
                 [&c]() -> http::EmbeddedServer& { return c.get<http::EmbeddedServer>(); },
                 [&c]() -> http::TaskScheduler& { return c.get<http::TaskScheduler>(); },
                 [&c](const std::vector<std::string>& args, app::Invocation& invocation) {
                     // Commands started by the server go through the same CommandRunner::run as
                     // those from the command line, so each gets its own root, tree and log
                     // context, and its exit code comes back here.
                     return c.get<CommandRunner>().run(args, invocation);
                 },
                 [&c]() -> http::ShutdownHooks& { return c.get<http::ShutdownHooks>(); });
         }},
        {"context", {}, "Manage global or project path context.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             return std::make_unique<cli::ContextCommand>(c.get<app::ConfigStore>(), c.get<app::WriteLock>(),
                                                     c.get<app::ActiveWorkspace>());
         }},
        {"status", {}, "Show workspace paths, project statistics, warnings, and model information.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             return std::make_unique<cli::StatusCommand>(c.get<app::SystemStatus>(), c.get<app::ActiveWorkspace>());
         }},
        {"init", {}, "Create a directory-local workspace.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             // CommandRunner::isInitCommand recognises this command by the name init. Under
             // another name it would go through ordinary workspace selection, so the two must
             // change together.
             return std::make_unique<cli::InitCommand>(c.get<app::WorkspaceInitializer>(), c.get<app::ActiveWorkspace>());
         }},
        {"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
         [&c]() -> std::unique_ptr<cli::CliCommand> {
             // Takes ArtifactProvisioner, a different type from the ArtifactProvisioning that sync
             // receives. Only the first service is passed by reference, the other six by address.
             return std::make_unique<cli::SystemCommand>(c.get<app::ProjectScanning>(), &c.get<app::WriteLock>(),
                                                    &c.get<app::ActiveWorkspace>(),
                                                    &c.get<app::ArtifactProvisioner>(),
                                                    &c.get<app::EmbeddingGeneration>(),
                                                    &c.get<app::ContentExtraction>(), &c.get<app::IndexCleanup>());
         }},
    };
}

}  // namespace vesk::exec

// How to add a command: write its class (derived from CliCommand, or from
// SubcommandRequiredCommand for a group whose operations are its
// subcommands), declare its help lines, options, parameters and operation
// subcommands in its declare(), and add one entry to the table below at its
// place in the root's order (project, sync, search, get, server, context,
// status, init, system). The entry's factory takes the command's services
// from the container; register any new service in exec/components.cpp.

#include "vesk/cli/command_tree.hpp"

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

namespace vesk::cli {

const CommandTable& commandTable() {
    static const CommandTable table = {
        {"project", {}, "Manage projects.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<ProjectCommand>(c.get<app::ConfigStore>(), c.get<app::DocumentReader>(),
                                                     c.get<app::IndexStatistics>(), c.get<app::WriteLock>(),
                                                     c.get<app::ProjectScanning>(), c.get<app::ActiveWorkspace>());
         }},
        {"sync", {}, "Run pull, incremental scan, extract, embed, and clean, then exit.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<SyncCommand>(c.get<app::ArtifactProvisioning>(), c.get<app::MaintenanceCycle>(),
                                                  &c.get<app::WriteLock>(), &c.get<app::ActiveWorkspace>());
         }},
        {"search", {"s"}, "Hybrid search using lexical, vector, and HyDE retrieval (default mode).",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<SearchCommand>(c.get<app::DocumentSearch>(), c.get<app::ActiveWorkspace>());
         }},
        {"get", {}, "Resolve targets and return indexed document content.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<GetCommand>(c.get<app::ConfigStore>(), c.get<app::DocumentReader>(),
                                                 c.get<app::ActiveWorkspace>());
         }},
        {"server", {}, "Start the Vesk service in HTTP mode.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<ServerCommand>(
                 [&c]() -> http::HttpServerConfiguration& { return c.get<http::HttpServerConfiguration>(); },
                 [&c]() -> http::EmbeddedServer& { return c.get<http::EmbeddedServer>(); },
                 [&c]() -> http::TaskScheduler& { return c.get<http::TaskScheduler>(); },
                 [&c]() -> exec::CommandRunner& { return c.get<exec::CommandRunner>(); },
                 [&c]() -> http::ShutdownHooks& { return c.get<http::ShutdownHooks>(); });
         }},
        {"context", {}, "Manage global or project path context.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<ContextCommand>(c.get<app::ConfigStore>(), c.get<app::WriteLock>(),
                                                     c.get<app::ActiveWorkspace>());
         }},
        {"status", {}, "Show workspace paths, project statistics, warnings, and model information.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<StatusCommand>(c.get<app::SystemStatus>(), c.get<app::ActiveWorkspace>());
         }},
        {"init", {}, "Create a directory-local workspace.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<InitCommand>(c.get<app::WorkspaceInitializer>(), c.get<app::ActiveWorkspace>());
         }},
        {"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<SystemCommand>(c.get<app::ProjectScanning>(), &c.get<app::WriteLock>(),
                                                    &c.get<app::ActiveWorkspace>(),
                                                    &c.get<app::ArtifactProvisioner>(),
                                                    &c.get<app::EmbeddingGeneration>(),
                                                    &c.get<app::ContentExtraction>(), &c.get<app::IndexCleanup>());
         }},
    };
    return table;
}

std::unique_ptr<CommandSpec> buildCommandTree(VeskCommand& root, const CommandTable& table,
                                              exec::ComponentContainer& container) {
    auto rootSpec = std::make_unique<CommandSpec>("vesk");
    root.declare(*rootSpec);
    for (const CommandEntry& entry : table) {
        rootSpec->addSubcommand(entry.name, entry.aliases, entry.description, [&entry, &container] {
            std::unique_ptr<CliCommand> command = entry.create(container);
            auto spec = std::make_unique<CommandSpec>(entry.name);
            spec->description({entry.description});
            if (auto label = command->synopsisSubcommandLabel()) spec->synopsisSubcommandLabel(*label);
            CliCommand* object = command.get();
            object->attach(*spec);
            object->declare(*spec);
            if (!spec->execute()) spec->execute([object] { return object->call(); });
            spec->own(std::move(command));
            return spec;
        });
    }
    return rootSpec;
}

}  // namespace vesk::cli

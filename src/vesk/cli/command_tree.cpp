// How to add a command: write its class (derived from CliCommand, or from
// SubcommandRequiredCommand for a group whose operations are its
// subcommands), declare its help lines, options, parameters and operation
// subcommands in its declare(), and add one entry to the table below at its
// place in the root's order (project, sync, search, get, server, context,
// status, init, system). The entry's factory takes the command's services
// from the container; register any new service in exec/components.cpp.

#include "vesk/cli/command_tree.hpp"

#include "vesk/cli/init/init_command.hpp"

namespace vesk::cli {

const CommandTable& commandTable() {
    static const CommandTable table = {
        {"init", {}, "Create a directory-local workspace.",
         [](exec::ComponentContainer& c) -> std::unique_ptr<CliCommand> {
             return std::make_unique<InitCommand>(c.get<app::WorkspaceInitializer>(), c.get<app::ActiveWorkspace>());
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

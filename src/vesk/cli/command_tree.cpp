/*
 * Fills the root model at once but defers each subcommand to a factory, which makes the command
 * object, lets it declare itself and hands it to its own model.
 */
#include "vesk/cli/command_tree.hpp"

namespace vesk::cli {

std::unique_ptr<CommandSpec> buildCommandTree(VeskCommand& root, const CommandTable& table) {
    auto rootSpec = std::make_unique<CommandSpec>("vesk");
    root.declare(*rootSpec);
    for (const CommandEntry& entry : table) {
        rootSpec->addSubcommand(entry.name, entry.aliases, entry.description, [&entry] {
            std::unique_ptr<CliCommand> command = entry.create();
            auto spec = std::make_unique<CommandSpec>(entry.name);
            spec->description({entry.description});
            if (auto label = command->synopsisSubcommandLabel()) spec->synopsisSubcommandLabel(*label);
            // The raw pointer stays good after the move below, because the model then owns the
            // same heap object.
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

// The table of the commands under the root "vesk" and the builder of the
// per-run command tree: each entry names a command and makes its object from
// the component container when the parser first meets the command's word.
// The table is immutable; a built tree belongs to one run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/parser/command_model.hpp"
#include "vesk/cli/vesk_command.hpp"
#include "vesk/exec/component_container.hpp"

namespace vesk::cli {

struct CommandEntry {
    std::string name;
    std::vector<std::string> aliases;
    // The first help line, shown in the root's command list and atop the command's help.
    std::string description;
    // A fresh command object for one run, its services taken from the container.
    std::function<std::unique_ptr<CliCommand>(exec::ComponentContainer&)> create;
};

using CommandTable = std::vector<CommandEntry>;

// The commands of the program, in the order the root's help lists them.
const CommandTable& commandTable();

// The root model over `root`, with one subcommand per table entry whose
// object and model are made on first use.
std::unique_ptr<CommandSpec> buildCommandTree(VeskCommand& root, const CommandTable& table,
                                              exec::ComponentContainer& container);

}  // namespace vesk::cli

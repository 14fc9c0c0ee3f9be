// The table of the commands under the root "vesk" and the builder of the
// per-run command tree: each entry names a command and makes its object when
// the parser first meets the command's word. The program's table, which takes
// each command's services from the components, is made by the composition
// root (exec/command_table.hpp). A table is immutable; a built tree belongs to
// one run and must not outlive its table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/parser/command_model.hpp"
#include "vesk/cli/vesk_command.hpp"

namespace vesk::cli {

struct CommandEntry {
    std::string name;
    std::vector<std::string> aliases;
    // The first help line, shown in the root's command list and atop the command's help.
    std::string description;
    // A fresh command object for one run.
    std::function<std::unique_ptr<CliCommand>()> create;
};

using CommandTable = std::vector<CommandEntry>;

// The root model over `root`, with one subcommand per table entry whose
// object and model are made on first use.
std::unique_ptr<CommandSpec> buildCommandTree(VeskCommand& root, const CommandTable& table);

}  // namespace vesk::cli

// The -p/--project option group: the projects a command is restricted to.
// Declared on a command, it is inherited by that command's subcommands and
// keeps one list per run. Belongs to one command object.
#pragma once

#include <string>
#include <vector>

#include "vesk/cli/parser/command_model.hpp"

namespace vesk::cli {

class ProjectScopeMixin {
public:
    void declare(CommandSpec& spec);
    // The -p names, each once, in the order first given, exactly as typed;
    // empty when the option was not given.
    std::vector<std::string> projects() const;

private:
    std::vector<std::string> projects_;
};

}  // namespace vesk::cli

// The program's commands under the root "vesk", in the order the root's help
// lists them, each made per run from the services of the component container.
#pragma once

#include "vesk/cli/command_tree.hpp"
#include "vesk/exec/component_container.hpp"

namespace vesk::exec {

// The entries ask `container` for their services only when a run meets their
// command, so the container must outlive the table.
cli::CommandTable commandTable(ComponentContainer& container);

}  // namespace vesk::exec

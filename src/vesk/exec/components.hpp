// The composition root's list of singletons: every service the program uses
// is registered here once. Called once per container, before it starts.
#pragma once

#include "vesk/exec/component_container.hpp"

namespace vesk::exec {

void registerComponents(ComponentContainer& container);

}  // namespace vesk::exec

// ProjectSelection: turns the project names a user typed (-p options, request
// fields) into the canonical names of configured projects, refusing malformed
// and unknown names with user-facing errors. Stateless; safe on every thread.
#pragma once

#include <string>
#include <vector>

#include "vesk/domain/config/vesk_config.hpp"
#include "vesk/domain/naming/project_name.hpp"

namespace vesk::app::ProjectSelection {

// The configured projects named by `requestedNames`, each once, in the order
// of first mention. The first bad name stops the resolution: an empty
// canonical form is AppException INVALID_REQUEST "Invalid project name: ...",
// an unconfigured one NOT_FOUND "Project not found: <canonical name>".
std::vector<domain::ProjectName> resolveExplicitProjectNames(const domain::VeskConfig& config,
                                                              const std::vector<std::string>& requestedNames);

}  // namespace vesk::app::ProjectSelection

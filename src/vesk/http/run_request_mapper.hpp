// Turns a RunRequest into exactly the argument vector a user would type:
// global flags, command words, help, options sorted by name, then "--" and
// the positional arguments. Every value is one element, never quoted, so no
// request text can become a second option. Stateless.
#pragma once

#include <string>
#include <vector>

#include "vesk/http/run_request.hpp"

namespace vesk::http {

namespace RunRequestMapper {

// Refusals are AppException INVALID_REQUEST with the broken rule's message
// and no remediation.
std::vector<std::string> toCommandArguments(const RunRequest& request, const std::vector<std::string>& allowedCommands);

}  // namespace RunRequestMapper

}  // namespace vesk::http

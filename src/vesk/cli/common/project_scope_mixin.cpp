/*
 * Collects the repeated project names and drops repeats when they are read, not when they are
 * parsed.
 */
#include "vesk/cli/common/project_scope_mixin.hpp"

#include <algorithm>

namespace vesk::cli {

void ProjectScopeMixin::declare(CommandSpec& spec) {
    OptionSpec option =
        OptionSpec::list({"-p", "--project"}, "<name>", {"Restrict to named projects; repeatable."}, projects_);
    option.inherited = true;
    spec.addOption(std::move(option));
}

std::vector<std::string> ProjectScopeMixin::projects() const {
    std::vector<std::string> unique;
    for (const auto& name : projects_) {
        // Linear search keeps the typed order: `-p b -p a -p b` gives b, a.
        if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
    }
    return unique;
}

}  // namespace vesk::cli

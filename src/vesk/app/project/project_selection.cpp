/*
 * Checks the requested names one by one: each is canonicalised, looked up in the configuration and
 * only then added, so an exception leaves the caller without a partial list.
 */
#include "vesk/app/project/project_selection.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app::ProjectSelection {

namespace {
constexpr const char* kRemediation = "Run `vesk project list` to see configured projects.";
}

std::vector<domain::ProjectName> resolveExplicitProjectNames(const domain::VeskConfig& config,
                                                              const std::vector<std::string>& requestedNames) {
    std::vector<domain::ProjectName> names;
    for (const std::string& requested : requestedNames) {
        std::optional<domain::ProjectName> name;
        try {
            name.emplace(requested);
        } catch (const support::InvalidArgument&) {
            throw AppException(AppError::Code::INVALID_REQUEST, "Invalid project name: " + requested, kRemediation,
                               std::current_exception());
        }
        // The lookup takes the canonical form, so this error shows that form, while the one above
        // shows the text as typed.
        if (!config.projectByCanonicalName(name->value())) {
            throw AppException(AppError::Code::NOT_FOUND, "Project not found: " + name->value(), kRemediation);
        }
        // Comparing canonical names folds two spellings of one project into a single entry; an
        // empty request gives an empty list.
        if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace vesk::app::ProjectSelection

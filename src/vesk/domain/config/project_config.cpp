/*
 * Builds a project configuration by sending the raw root and globs through helpers that either
 * return a normalised value or throw. The helpers run in the member initialiser list, so an object
 * exists only when they have accepted its input. Text output joins the stored, already normalised
 * values.
 */
#include "vesk/domain/config/project_config.hpp"

#include <exception>

#include "vesk/domain/config/config_paths.hpp"
#include "vesk/domain/config/glob_syntax.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::domain {
namespace {

namespace fs = std::filesystem;

fs::path normalizedAbsoluteRoot(const fs::path& root) {
    // An empty path is not absolute either, so this test comes first to keep a missing root apart
    // from a relative one.
    if (root.empty()) throw support::MissingValue("root");
    if (!root.is_absolute()) throw support::InvalidArgument("Project root must be absolute");
    return ConfigPaths::normalizedAbsolute(root);
}

// Keeps the order and any duplicates of the input; the first bad glob ends the check.
std::vector<std::string> validGlobs(const std::vector<std::string>& globs, const std::string& field,
                                    bool allowEmpty) {
    if (globs.empty() && !allowEmpty) throw support::InvalidArgument("Project " + field + " must not be empty");
    std::vector<std::string> normalized;
    normalized.reserve(globs.size());
    for (const std::string& glob : globs) {
        if (support::isBlank(glob)) throw support::InvalidArgument("Project " + field + " glob must not be empty");
        std::string portable = support::PathSupport::normalizePathSeparators(glob);
        try {
            checkGlobSyntax(portable);
        } catch (const GlobSyntaxError&) {
            // Must run inside the handler, because the exception being handled is what becomes the
            // nested cause.
            std::throw_with_nested(support::InvalidArgument("Invalid project " + field + " glob: " + portable));
        }
        normalized.push_back(std::move(portable));
    }
    return normalized;
}

std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i];
    }
    return text + "]";
}

}  // namespace

// Members initialise in the order the class declares them, which decides the error reported when
// several arguments are bad.
ProjectConfig::ProjectConfig(ProjectName name, const fs::path& root, const std::vector<std::string>& include,
                             const std::vector<std::string>& exclude, bool defaultSearch, bool ignoreFiles)
    : name_(std::move(name)),
      root_(normalizedAbsoluteRoot(root)),
      include_(validGlobs(include, "include", false)),
      exclude_(validGlobs(exclude, "exclude", true)),
      defaultSearch_(defaultSearch),
      ignoreFiles_(ignoreFiles) {}

std::string ProjectConfig::toString() const {
    return "ProjectConfig[name=" + name_.value() + ", root=" + root_.string() + ", include=" + listText(include_) +
           ", exclude=" + listText(exclude_) + ", defaultSearch=" + (defaultSearch_ ? "true" : "false") +
           ", ignoreFiles=" + (ignoreFiles_ ? "true" : "false") + "]";
}

}  // namespace vesk::domain

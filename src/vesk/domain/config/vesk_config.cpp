/*
 * Checks the projects and contexts against each other once, in the constructor, so the queries can
 * rely on unique names and resolvable references. The queries are linear scans over the two stored
 * lists, whose configuration order decides which project claims a file. A document's context is
 * built by filtering the entries, sorting them from general to specific and joining their texts.
 */
#include "vesk/domain/config/vesk_config.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "vesk/domain/config/config_paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::domain {

VeskConfig::VeskConfig(int version, std::vector<ProjectConfig> projects, std::vector<ContextConfig> context)
    : version_(version), projects_(std::move(projects)), context_(std::move(context)) {
    if (version_ != 1) throw support::InvalidArgument("Unsupported config version: " + std::to_string(version_));
    // Filled completely before the contexts are read, since the same set then serves to resolve
    // their project references.
    std::unordered_set<ProjectName> names;
    for (const ProjectConfig& project : projects_) {
        if (!names.insert(project.name()).second) throw DuplicateProjectNameException(project.name());
    }
    // An absent project equals another absent one and differs from any name, so two global entries
    // for "/src" clash while a global and a project entry for "/src" may coexist.
    std::set<std::pair<std::optional<std::string>, std::string>> keys;
    for (const ContextConfig& entry : context_) {
        if (entry.project() && !names.contains(*entry.project())) {
            throw support::InvalidArgument("Context references unknown project: " + entry.project()->value());
        }
        std::optional<std::string> project;
        if (entry.project()) project = entry.project()->value();
        if (!keys.emplace(std::move(project), entry.path()).second) {
            throw support::InvalidArgument("Duplicate context: " + entry.path());
        }
    }
}

VeskConfig VeskConfig::empty() { return VeskConfig(1, {}, {}); }

std::vector<ProjectName> VeskConfig::defaultSearchProjects() const {
    std::vector<ProjectName> names;
    for (const ProjectConfig& project : projects_) {
        if (project.defaultSearch()) names.push_back(project.name());
    }
    return names;
}

std::string VeskConfig::effectiveContext(std::optional<std::string_view> project,
                                         std::optional<std::string_view> path) const {
    // The leading "/" puts the document path in the form context paths are compared in:
    // "src/a.cpp" becomes "/src/a.cpp". An absent path becomes "/".
    const std::string key = "/" + std::string(path.value_or(""));
    std::vector<const ContextConfig*> applicable;
    for (const ContextConfig& entry : context_) {
        // Without a project argument only the global entries pass.
        const bool projectApplies = !entry.project() || (project && entry.project()->value() == *project);
        if (!projectApplies) continue;
        const std::string& contextPath = entry.path();
        // The character after the prefix must be "/", so "/src" applies to "/src/a.cpp" but not to
        // "/srcgen/a.cpp". The size test comes before the index and keeps it in range.
        const bool pathApplies = contextPath == "/" || contextPath == key ||
                                 (key.size() > contextPath.size() && key.starts_with(contextPath) &&
                                  key[contextPath.size()] == '/');
        if (pathApplies) applicable.push_back(&entry);
    }
    // Length counts only within the global and the project group: a global "/src/lib" still
    // precedes a project "/".
    std::stable_sort(applicable.begin(), applicable.end(), [](const ContextConfig* a, const ContextConfig* b) {
        const bool aGlobal = !a->project();
        const bool bGlobal = !b->project();
        if (aGlobal != bGlobal) return aGlobal;
        return support::utf16Length(a->path()) < support::utf16Length(b->path());
    });
    std::string joined;
    for (std::size_t i = 0; i < applicable.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += applicable[i]->text();
    }
    return joined;
}

std::optional<VeskConfig::ProjectRelativePath> VeskConfig::mapSourcePath(
    const std::filesystem::path& sourcePath) const {
    if (sourcePath.empty()) throw support::MissingValue("sourcePath");
    const std::filesystem::path absolute = ConfigPaths::normalizedAbsolute(sourcePath);
    // With nested roots the earlier entry wins, not the deeper one: if "/w" is listed before
    // "/w/lib", it claims "/w/lib/a.cpp".
    for (const ProjectConfig& project : projects_) {
        if (auto relative = ConfigPaths::relativePortable(project.root(), absolute)) {
            // The result carries its own copy of the project, so it may outlive this
            // configuration.
            return ProjectRelativePath{project, std::move(*relative)};
        }
    }
    return std::nullopt;
}

std::optional<ProjectConfig> VeskConfig::projectByCanonicalName(std::string_view canonicalName) const {
    for (const ProjectConfig& project : projects_) {
        if (project.name().value() == canonicalName) return project;
    }
    return std::nullopt;
}

std::string VeskConfig::toString() const {
    std::string text = "VeskConfig[version=" + std::to_string(version_) + ", projects=[";
    for (std::size_t i = 0; i < projects_.size(); ++i) text += (i > 0 ? ", " : "") + projects_[i].toString();
    text += "], context=[";
    for (std::size_t i = 0; i < context_.size(); ++i) text += (i > 0 ? ", " : "") + context_[i].toString();
    return text + "]]";
}

}  // namespace vesk::domain

// VeskConfig: the whole workspace configuration (version 1, projects and path
// contexts in configuration order) and the questions the system asks of it:
// default search scope, effective context, the project holding a file, the
// project of a name. Immutable once built; safe to share between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/domain/config/context_config.hpp"
#include "vesk/domain/config/project_config.hpp"
#include "vesk/domain/naming/project_name.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::domain {

class VeskConfig {
public:
    // The pair by which contexts are told apart (an absent project is a value of its own).
    struct ContextKey {
        std::optional<ProjectName> project;
        std::string path;
        bool operator==(const ContextKey& other) const = default;
    };

    // Which project holds a file, and where below its root ("/" separators,
    // empty for the root itself).
    struct ProjectRelativePath {
        ProjectConfig project;
        std::string relativePath;
        bool operator==(const ProjectRelativePath& other) const = default;
    };

    // Two projects with the same name; callers that must tell this apart from
    // other invalid input catch this kind.
    class DuplicateProjectNameException : public support::InvalidArgument {
    public:
        explicit DuplicateProjectNameException(const ProjectName& name)
            : support::InvalidArgument("Duplicate project: " + name.value()) {}
    };

    // Checks the version first ("Unsupported config version: N"), then unique
    // project names, contexts naming configured projects, unique context keys.
    VeskConfig(int version, std::vector<ProjectConfig> projects, std::vector<ContextConfig> context);

    // Version 1, no projects, no contexts.
    static VeskConfig empty();

    int version() const { return version_; }
    const std::vector<ProjectConfig>& projects() const { return projects_; }
    const std::vector<ContextConfig>& context() const { return context_; }

    // Names of the projects marked for default search, in configuration order.
    std::vector<ProjectName> defaultSearchProjects() const;

    // The context texts that apply to one document (project-relative path
    // without a leading "/"), global before project contexts, shorter paths
    // first, joined by a blank line; "" when none applies.
    std::string effectiveContext(std::optional<std::string_view> project, std::optional<std::string_view> path) const;

    // The first project (configuration order) whose root holds the path, made
    // absolute against the current directory; absent when none does.
    std::optional<ProjectRelativePath> mapSourcePath(const std::filesystem::path& sourcePath) const;

    // Exact, case-sensitive lookup; the argument is not canonicalised.
    std::optional<ProjectConfig> projectByCanonicalName(std::string_view canonicalName) const;

    std::string toString() const;
    bool operator==(const VeskConfig& other) const = default;

private:
    int version_;
    std::vector<ProjectConfig> projects_;
    std::vector<ContextConfig> context_;
};

}  // namespace vesk::domain

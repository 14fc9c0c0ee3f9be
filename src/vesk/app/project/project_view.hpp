// ProjectView: the flat, printable picture of one configured project with its
// index statistics (absent when the caller has none), as the project and
// status commands show it and the HTTP run endpoint sends it. Immutable value;
// safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/app/ports/index_records.hpp"
#include "vesk/domain/config/project_config.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {

class ProjectView {
public:
    ProjectView(std::string name, std::string root, std::vector<std::string> include,
                std::vector<std::string> exclude, bool defaultSearch, bool ignoreFiles,
                std::optional<ProjectStats> stats);

    // Name and globs as configured, the root with "/" separators.
    static ProjectView from(const domain::ProjectConfig& project,
                            std::optional<ProjectStats> stats = std::nullopt);

    const std::string& name() const { return name_; }
    const std::string& root() const { return root_; }
    const std::vector<std::string>& include() const { return include_; }
    const std::vector<std::string>& exclude() const { return exclude_; }
    bool defaultSearch() const { return defaultSearch_; }
    bool ignoreFiles() const { return ignoreFiles_; }
    const std::optional<ProjectStats>& stats() const { return stats_; }

    // Every property is written: absent stats as null, empty glob lists as [].
    void writeJson(support::JsonWriter& json) const;
    std::string toString() const;
    bool operator==(const ProjectView& other) const = default;

private:
    std::string name_;
    std::string root_;
    std::vector<std::string> include_;
    std::vector<std::string> exclude_;
    bool defaultSearch_;
    bool ignoreFiles_;
    std::optional<ProjectStats> stats_;
};

}  // namespace vesk::app

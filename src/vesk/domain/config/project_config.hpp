// ProjectConfig: one configured project (name, absolute normalised root,
// include and exclude globs, default-search and ignore-files flags). The
// constructor checks every field; the value is immutable afterwards and safe
// to share between threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vesk/domain/naming/project_name.hpp"

namespace vesk::domain {

class ProjectConfig {
public:
    // Checks, in order: root (present: MissingValue "root"; absolute: "Project
    // root must be absolute"), include (not empty), then each include and each
    // exclude glob (not blank, backslashes turned into "/", valid glob syntax).
    // Failures are support::InvalidArgument with the messages of the model.
    ProjectConfig(ProjectName name, const std::filesystem::path& root, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude, bool defaultSearch, bool ignoreFiles);

    const ProjectName& name() const { return name_; }
    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::string>& include() const { return include_; }
    const std::vector<std::string>& exclude() const { return exclude_; }
    bool defaultSearch() const { return defaultSearch_; }
    bool ignoreFiles() const { return ignoreFiles_; }

    std::string toString() const;
    bool operator==(const ProjectConfig& other) const = default;

private:
    ProjectName name_;
    std::filesystem::path root_;
    std::vector<std::string> include_;
    std::vector<std::string> exclude_;
    bool defaultSearch_;
    bool ignoreFiles_;
};

}  // namespace vesk::domain

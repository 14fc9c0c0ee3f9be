// ProjectName: the canonical name of a project (letters of any script, digits,
// "_" and "-"; case kept, compared exactly). Immutable value; safe to share
// between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::domain {

class ProjectName {
public:
    // Canonicalises `input` the way workspace names are; throws
    // support::InvalidArgument "Project name is empty after canonicalization"
    // when nothing is left.
    explicit ProjectName(std::string_view input);

    const std::string& value() const { return value_; }
    const std::string& toString() const { return value_; }

    bool operator==(const ProjectName& other) const = default;

private:
    std::string value_;
};

}  // namespace vesk::domain

template <>
struct std::hash<vesk::domain::ProjectName> {
    std::size_t operator()(const vesk::domain::ProjectName& name) const noexcept {
        return std::hash<std::string>{}(name.value());
    }
};

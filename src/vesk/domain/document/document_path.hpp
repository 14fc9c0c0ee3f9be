// DocumentPath: a validated file path relative to its project root, with "/"
// separators. Immutable value; safe to share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::domain {

class DocumentPath {
public:
    // Backslashes become "/"; throws support::InvalidArgument when the result is
    // empty, holds NUL, starts with a drive ("C:"), is absolute or ends with "/",
    // or has an empty, "." or ".." segment.
    explicit DocumentPath(std::string_view value);

    const std::string& value() const { return value_; }
    std::string toString() const;  // DocumentPath[value=...]

    bool operator==(const DocumentPath& other) const = default;

private:
    std::string value_;
};

}  // namespace vesk::domain

template <>
struct std::hash<vesk::domain::DocumentPath> {
    std::size_t operator()(const vesk::domain::DocumentPath& path) const noexcept {
        return std::hash<std::string>{}(path.value());
    }
};

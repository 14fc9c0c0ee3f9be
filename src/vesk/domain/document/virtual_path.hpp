// VirtualPath: the user-facing address of a document, "vesk://" + project +
// "/" + path, and VirtualPath::Input, the parsed form of such an address as a
// user types it. Immutable values; safe to share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::domain {

class VirtualPath {
public:
    static constexpr std::string_view kScheme = "vesk://";

    // What a user typed, split but not validated: the caller interprets the parts.
    struct Input {
        bool isExplicit = false;  // the text began with "vesk://"
        std::string project;      // text before the first "/", or all of it
        std::string path;         // text after the first "/", or ""
        bool hasPathSeparator = false;

        std::string toString() const;  // Input[explicit=..., project=..., path=..., hasPathSeparator=...]
        bool operator==(const Input& other) const = default;
    };

    // The project is kept as given (callers pass canonical names); backslashes
    // in the path become "/". Nothing else is checked: empty parts are allowed.
    VirtualPath(std::string project, std::string_view path);

    const std::string& project() const { return project_; }
    const std::string& path() const { return path_; }

    // The key by which search merges and orders hits; no escaping.
    std::string toString() const;

    static Input parseInput(std::string_view input);

    bool operator==(const VirtualPath& other) const = default;

private:
    std::string project_;
    std::string path_;
};

}  // namespace vesk::domain

template <>
struct std::hash<vesk::domain::VirtualPath> {
    std::size_t operator()(const vesk::domain::VirtualPath& value) const noexcept {
        std::size_t h = std::hash<std::string>{}(value.project());
        return h ^ (std::hash<std::string>{}(value.path()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

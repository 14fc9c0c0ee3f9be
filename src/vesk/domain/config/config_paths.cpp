/*
 * Compares and rewrites paths purely by their elements; containment is decided by trying to build
 * the relative path.
 */
#include "vesk/domain/config/config_paths.hpp"

namespace vesk::domain::ConfigPaths {

namespace fs = std::filesystem;

// The bare root "/" has no relative part, so it keeps its separator.
fs::path normalizedAbsolute(const fs::path& path) {
    fs::path normal = (path.is_absolute() ? path : fs::current_path() / path).lexically_normal();
    // lexically_normal keeps a trailing separator ("/a/b/" and "/a/." give "/a/b/", "/a/").
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Consumes the root's elements from the front of the path: with root /docs, /docs/a/b leaves
// "a/b", while /docs2 fails at its second element.
std::optional<std::string> relativePortable(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (const fs::path& element : root) {
        if (element.empty()) continue;  // a trailing separator's empty element
        if (p == path.end() || element != *p) return std::nullopt;
        ++p;
    }
    std::string relative;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += p->string();
    }
    return relative;
}

bool isAtOrBelow(const fs::path& root, const fs::path& path) { return relativePortable(root, path).has_value(); }

}  // namespace vesk::domain::ConfigPaths

/*
 * Looks up byte blobs in a static table by path, using a binary search that holds only while the
 * table is sorted by path in byte order. The lookups differ in how they answer a miss: a null
 * pointer, an empty optional or an exception.
 */
#include "vesk/support/resources.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vesk::support {

const EmbeddedResource* findEmbeddedResource(std::string_view path) {
    const auto* begin = detail::kResources;
    const auto* end = detail::kResources + detail::kResourceCount;
    auto it = std::lower_bound(begin, end, path,
                               [](const EmbeddedResource& r, std::string_view p) { return r.path < p; });
    if (it == end || it->path != path) return nullptr;
    return it;
}

std::optional<std::string_view> findResource(std::string_view path) {
    // A resource of zero bytes is still found and gives an empty view, unlike a missing one.
    const EmbeddedResource* resource = findEmbeddedResource(path);
    if (!resource) return std::nullopt;
    return resource->bytes;
}

std::string_view requireResource(std::string_view path) {
    auto found = findResource(path);
    if (!found) throw std::logic_error("Missing program resource: " + std::string(path));
    return *found;
}

std::vector<std::string_view> resourcePaths() {
    std::vector<std::string_view> paths;
    for (std::size_t i = 0; i < detail::kResourceCount; ++i) paths.push_back(detail::kResources[i].path);
    return paths;
}

}  // namespace vesk::support

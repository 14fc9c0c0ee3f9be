// Files carried inside the program (everything under resources/ plus the
// sqlite-vec libraries), looked up by their path such as "db/schema.sql".
// Read-only static data: safe on every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk::support {

struct EmbeddedResource {
    std::string_view path;
    std::string_view bytes;
    std::string_view sha256;  // lowercase hex digest of `bytes`, taken when the program was built
};

// The exact bytes of the resource at `path`, absent when the program carries none.
std::optional<std::string_view> findResource(std::string_view path);

// The resource at `path` with its digest, absent when the program carries none.
const EmbeddedResource* findEmbeddedResource(std::string_view path);

// The same, but a missing resource is a broken build: throws std::logic_error.
std::string_view requireResource(std::string_view path);

// Every carried resource path, in byte order.
std::vector<std::string_view> resourcePaths();

namespace detail {
extern const EmbeddedResource kResources[];
extern const std::size_t kResourceCount;
}  // namespace detail

}  // namespace vesk::support

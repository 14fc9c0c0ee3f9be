// Lexical path helpers of the configuration: absolute normalised paths and
// element-by-element containment, as the model and the YAML store compare
// project roots. Nothing here touches the file system. Stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::domain::ConfigPaths {

// Absolute (against the current directory) with "." and ".." folded and no
// trailing separator.
std::filesystem::path normalizedAbsolute(const std::filesystem::path& path);

// True when `path` equals `root` or lies below it, compared element by element
// (so /docs does not hold /docs2). Both are expected normalised.
bool isAtOrBelow(const std::filesystem::path& root, const std::filesystem::path& path);

// The elements of `path` below `root` joined by "/" ("" when equal); absent
// when `path` is not at or below `root`.
std::optional<std::string> relativePortable(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vesk::domain::ConfigPaths

// The variables of the asset route "/assets/{project}/{+path}", taken from the
// raw request target so that an encoded "/" never splits or joins segments,
// then form-decoded ("%XX" escapes, "+" as a blank). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

struct AssetRoute {
    std::string project;
    std::string path;
};

// Absent when `target` is not below "/assets/{project}/" or holds a broken escape.
std::optional<AssetRoute> matchAssetRoute(std::string_view target);

// Form decoding; absent for a "%" not followed by two hex digits.
std::optional<std::string> formDecode(std::string_view text);

}  // namespace vesk::http

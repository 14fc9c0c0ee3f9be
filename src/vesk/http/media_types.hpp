// Media types by file extension, from the public-domain "mime.types" table
// that web servers have long shipped, plus the rule that Markdown is served
// as UTF-8 plain text. Immutable: safe on every thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

inline constexpr std::string_view kMarkdownMediaType = "text/plain; charset=UTF-8";
inline constexpr std::string_view kDefaultMediaType = "text/plain";

// The media type the table lists for `extension` (without the dot, any
// case), absent when it lists none.
std::optional<std::string> mediaTypeForExtension(std::string_view extension);

// The media type of a file by its final name: Markdown names get
// kMarkdownMediaType, listed extensions their type, anything else
// kDefaultMediaType.
std::string mediaTypeForFileName(std::string_view fileName);

}  // namespace vesk::http

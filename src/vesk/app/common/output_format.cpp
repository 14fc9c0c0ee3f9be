/*
 * Translates output formats to their names and back through one shared table, with exact matching,
 * so "JSON" is not recognised.
 */
#include "vesk/app/common/output_format.hpp"

#include <array>

namespace vesk::app {

namespace {

// A new format needs a row here: otherwise formatName answers "text" for it and parseOutputFormat
// rejects its name.
constexpr std::array<std::pair<OutputFormat, std::string_view>, 5> kNames{{
    {OutputFormat::text, "text"},
    {OutputFormat::json, "json"},
    {OutputFormat::csv, "csv"},
    {OutputFormat::md, "md"},
    {OutputFormat::paths, "paths"},
}};

}  // namespace

std::string_view formatName(OutputFormat format) {
    for (const auto& [value, name] : kNames) {
        if (value == format) return name;
    }
    return "text";
}

std::optional<OutputFormat> parseOutputFormat(std::string_view name) {
    for (const auto& [value, formatText] : kNames) {
        if (formatText == name) return value;
    }
    return std::nullopt;
}

}  // namespace vesk::app

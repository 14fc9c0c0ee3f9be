// Result output formats; the constant names are the user-facing names.
// Constants and pure functions only: safe on every thread.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::app {

enum class OutputFormat { text, json, csv, md, paths };

std::string_view formatName(OutputFormat format);
std::optional<OutputFormat> parseOutputFormat(std::string_view name);

}  // namespace vesk::app

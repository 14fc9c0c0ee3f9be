// Stateless text helpers for sizes, durations, CSV cells, scores and numbered
// lines. Pure functions that never fail; safe on every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app::DisplayFormat {

std::string bytes(std::int64_t size);
std::string csvCell(const std::optional<std::string>& value);
std::string duration(std::int64_t milliseconds);
std::string lineNumbers(const std::optional<std::string>& text, std::int32_t firstLineNumber);
std::string lineNumbers(const std::vector<std::optional<std::string>>& lines, std::int32_t firstLineNumber);
std::string score(double value);

// Splits at every line break (CRLF once, LF, CR, VT, FF, U+0085, U+2028,
// U+2029), keeping empty lines, also at the end.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace vesk::app::DisplayFormat

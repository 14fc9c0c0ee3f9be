// The one byte range of a file answer that a Range header asks for: a
// single "bytes=" range clamped to the file, or the whole file when the
// header is absent, malformed, asks for several ranges or names another
// unit. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::http {

struct ByteRangeAnswer {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;   // Partial: the first byte sent
    std::uint64_t length = 0;  // Partial: how many bytes are sent
};

ByteRangeAnswer answerRange(std::optional<std::string_view> rangeHeader, std::uint64_t size);

}  // namespace vesk::http

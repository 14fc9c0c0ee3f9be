/*
 * Runs answerRange over pairs of Range header and file size and checks which of three answers
 * comes back: the whole file, one partial range, or unsatisfiable. Malformed headers, other units
 * and lists of ranges fall back to the whole file, while a well-formed range that selects no byte
 * is unsatisfiable.
 */
#include <gtest/gtest.h>

#include "vesk/http/byte_range.hpp"

namespace vesk::http {
namespace {

using Kind = ByteRangeAnswer::Kind;

TEST(ByteRangeTest, OneRangeIsClampedToTheFileAndAnythingElseIsTheWholeFile) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first;
        std::uint64_t length;
    };
    // A suffix counts from the end: -5 of 39 bytes starts at 39 - 5 = 34, and -100 is cut to all
    // 39. An end past the file is clamped, even one too large for 64 bits, but a start at or past
    // the size is unsatisfiable.
    const std::vector<Case> cases = {
        {std::nullopt, 39, Kind::Whole, 0, 0},
        {"bytes=0-0", 39, Kind::Partial, 0, 1},
        {"bytes=5-9", 39, Kind::Partial, 5, 5},
        {"bytes=0-100000000", 39, Kind::Partial, 0, 39},
        {"bytes=0-99999999999999999999999", 39, Kind::Partial, 0, 39},
        {"bytes=38-", 39, Kind::Partial, 38, 1},
        {"bytes=-5", 39, Kind::Partial, 34, 5},
        {"bytes=-100", 39, Kind::Partial, 0, 39},
        {" Bytes = 1 - 2 ", 39, Kind::Partial, 1, 2},
        {"bytes=39-", 39, Kind::Unsatisfiable, 0, 0},
        {"bytes=100-", 39, Kind::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 39, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 39, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-1,5-6", 39, Kind::Whole, 0, 0},
        {"bytes=9-5", 39, Kind::Whole, 0, 0},
        {"bytes=-", 39, Kind::Whole, 0, 0},
        {"bytes=a-b", 39, Kind::Whole, 0, 0},
        {"bytes=+1-2", 39, Kind::Whole, 0, 0},
        {"bytes 0-5", 39, Kind::Whole, 0, 0},
        {"items=0-5", 39, Kind::Whole, 0, 0},
        {"", 39, Kind::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        // The view points into the case's string. An absent header stays distinct from an empty
        // one.
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        const ByteRangeAnswer answer = answerRange(header, c.size);
        const std::string label = c.header.value_or("no header") + " of " + std::to_string(c.size);
        EXPECT_EQ(answer.kind, c.kind) << label;
        // For the other kinds the zeros in the table only fill the row and are not compared.
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(answer.first, c.first) << label;
            EXPECT_EQ(answer.length, c.length) << label;
            EXPECT_LE(answer.first + answer.length, c.size) << label;
        }
    }
}

}  // namespace
}  // namespace vesk::http

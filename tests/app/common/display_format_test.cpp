// Sizes, durations, scores, CSV cells and numbered lines as users see them.
#include "vesk/app/common/display_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk::app {
namespace {

// Negative sizes are unknown. Others are divided by 1024 until below 1024 and shown with one
// decimal, except plain bytes: 1536 / 1024 gives "1.5 KB". PB is the last unit, so the largest
// int64 reads 8192.0 PB instead of moving to a larger one.
TEST(DisplayFormatTest, Bytes) {
    struct Case {
        std::int64_t size;
        std::string expected;
    };
    const std::vector<Case> cases{
        {-1, "unknown"},
        {std::numeric_limits<std::int64_t>::min(), "unknown"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.3 KB"},        // 1.25: halves of the shortest form round up
        {1075, "1.0 KB"},        // 1.0498...
        {1048575, "1024.0 KB"},  // below 1024 before rounding: no further division
        {1048576, "1.0 MB"},
        {5368709120, "5.0 GB"},
        {1099511627776, "1.0 TB"},
        {1125899906842624, "1.0 PB"},
        {std::numeric_limits<std::int64_t>::max(), "8192.0 PB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayFormat::bytes(c.size), c.expected) << c.size;
    }
}

// The format changes with the unrounded value: whole milliseconds below 1000, one decimal below
// 10000, then whole seconds. That is why 9999 gives "10.0s" but 10000 gives "10s". From there the
// value is rounded to seconds before it is split, so 59500 becomes 60 s and reads "1m 0s". From
// one hour on the seconds are dropped, and hours run past 24 without turning into days.
TEST(DisplayFormatTest, Duration) {
    constexpr std::int64_t kHour = 3'600'000;
    struct Case {
        std::int64_t milliseconds;
        std::string expected;
    };
    const std::vector<Case> cases{
        {-5, "0ms"},
        {0, "0ms"},
        {1, "1ms"},
        {999, "999ms"},
        {1000, "1.0s"},
        {1234, "1.2s"},
        {1250, "1.3s"},
        {9949, "9.9s"},
        {9950, "10.0s"},  // 9.95 is the shortest form, so it rounds up
        {9999, "10.0s"},
        {10000, "10s"},
        {10499, "10s"},
        {10500, "11s"},
        {59499, "59s"},
        {59500, "1m 0s"},
        {61000, "1m 1s"},
        {kHour - 501, "59m 59s"},
        {kHour - 500, "1h 0m"},
        {25 * kHour + 61'000, "25h 1m"},
        {kHour + 59'999, "1h 1m"},  // rounds to 3660 s before splitting
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayFormat::duration(c.milliseconds), c.expected) << c.milliseconds;
    }
}

// Scores show at most four decimals, with trailing zeros and a bare point removed. The rows 10,
// 100 and 1.5e20 make sure that zeros before the point survive this trimming and that no exponent
// is printed. Halves round away from zero on both sides, so -0.12345 gives -0.1235.
TEST(DisplayFormatTest, Score) {
    struct Case {
        double value;
        std::string expected;
    };
    const std::vector<Case> cases{
        {0.5, "0.5"},
        {1.0, "1"},
        {0.0, "0"},
        {10.0, "10"},
        {12.0, "12"},
        {100.0, "100"},
        {0.12345, "0.1235"},
        {0.28125, "0.2813"},  // exactly representable; half rounds away from zero
        {0.99995, "1"},       // carry through every digit
        {9.99996, "10"},
        {0.00004, "0"},
        {-0.25, "-0.25"},
        {-0.12345, "-0.1235"},
        {0.1 + 0.2, "0.3"},
        {1e-20, "0"},
        {1.5e20, "150000000000000000000"},
        {0.8765432, "0.8765"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayFormat::score(c.value), c.expected) << c.value;
    }
}

// These values have no decimal digits to round, so they get fixed words instead of an exception.
TEST(DisplayFormatTest, ScoreNeverFailsOnNonFiniteValues) {
    EXPECT_EQ(DisplayFormat::score(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(DisplayFormat::score(std::numeric_limits<double>::infinity()), "Infinity");
    EXPECT_EQ(DisplayFormat::score(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// Each cell is quoted, needed or not, and a quote inside is doubled. Line breaks stay as they are
// within the quotes. Absent and empty both give an empty quoted cell, so a reader of the CSV
// cannot tell them apart.
TEST(DisplayFormatTest, CsvCell) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, R"("")"},
        {"", R"("")"},
        {"\"", R"("""")"},
        {"plain", R"("plain")"},
        {"say \"hi\", then\nleave", "\"say \"\"hi\"\", then\nleave\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayFormat::csvCell(c.value), c.expected) << c.value.value_or("<absent>");
    }
}

// A text with n breaks gives n + 1 lines, so the empty text is one empty line and a final break
// adds an empty one. The last two rows guard the byte matching: U+2027 shares its first two UTF-8
// bytes, E2 80, with U+2028 and U+2029, and a text may also end right after those two bytes.
TEST(DisplayFormatTest, SplitLinesAtEveryLineBreak) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"Empty", "", {""}},
        {"NoBreak", "one", {"one"}},
        {"TrailingLineFeed", "a\n", {"a", ""}},
        {"CrLfCountsOnce", "a\r\nb", {"a", "b"}},
        {"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
        {"EmptyLinesKept", "\n\na\n\n", {"", "", "a", "", ""}},
        {"LoneCarriageReturn", "a\rb\r", {"a", "b", ""}},
        {"VerticalTabAndFormFeed", "a\vb\fc", {"a", "b", "c"}},
        {"NextLine", "a\u0085b", {"a", "b"}},
        {"LineAndParagraphSeparators", "a\u2028b\u2029c", {"a", "b", "c"}},
        {"OtherUnicodeKept", "\u00e9\u2027\u00a0x", {"\u00e9\u2027\u00a0x"}},
        {"TruncatedSeparatorBytes", "a\xe2\x80", {"a\xe2\x80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayFormat::splitLines(c.text), c.expected);
    }
}

// Numbers the lines that splitLines would give and joins them with a line feed, with none after
// the last. Empty text is the exception: it gives no line at all, not "1: ". Counting goes on past
// the int32 maximum instead of wrapping to a negative number.
TEST(DisplayFormatTest, LineNumbersOfText) {
    struct Case {
        std::string name;
        std::optional<std::string> text;
        std::int32_t first;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Absent", std::nullopt, 1, ""},
        {"Empty", "", 1, ""},
        {"TrailingLineFeed", "only\n", 1, "1: only\n2: "},
        {"CrLfBetweenWords", "alpha\r\nbeta", 1, "1: alpha\n2: beta"},
        {"FirstNumber40", "x\ny\u2029z", 40, "40: x\n41: y\n42: z"},
        {"NegativeStart", "a\nb", -1, "-1: a\n0: b"},
        {"KeepsCountingPastInt32", "a\nb", std::numeric_limits<std::int32_t>::max(), "2147483647: a\n2147483648: b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayFormat::lineNumbers(c.text, c.first), c.expected);
    }
}

// An absent entry is shown as the word null, which keeps it apart from an empty one.
TEST(DisplayFormatTest, LineNumbersOfList) {
    using Lines = std::vector<std::optional<std::string>>;
    EXPECT_EQ(DisplayFormat::lineNumbers(Lines{}, 7), "");
    EXPECT_EQ(DisplayFormat::lineNumbers(Lines{"a", std::nullopt, ""}, 7), "7: a\n8: null\n9: ");
    // Lines are taken as given: a break inside one is not split again.
    EXPECT_EQ(DisplayFormat::lineNumbers(Lines{"a\nb"}, 1), "1: a\nb");
}

}  // namespace
}  // namespace vesk::app

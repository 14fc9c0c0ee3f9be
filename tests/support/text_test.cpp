// White space, case mapping, NFKC, UTF-8 decoding and the UTF-16 view of text.
#include "vesk/support/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::support {
namespace {

// The set differs from Unicode's White_Space property: it includes the separators 0x1C to 0x1F and
// leaves out U+0085 and the no-break spaces. A number above the last code point is answered with
// false, not refused.
TEST(SupportText, WhitespaceSetFollowsTheProductRule) {
    struct Case {
        char32_t cp;
        bool white;
    };
    const Case cases[] = {
        {U'\t', true},    {U'\n', true},    {0x0B, true},     {0x0C, true},     {U'\r', true},
        {0x1C, true},     {0x1D, true},     {0x1E, true},     {0x1F, true},     {U' ', true},
        {0x1680, true},   {0x2000, true},   {0x200A, true},   {0x205F, true},   {0x3000, true},
        {0x2028, true},   {0x2029, true},
        // no-break spaces, format characters and other controls are not white space
        {0x00A0, false},  {0x2007, false},  {0x202F, false},  {0x200B, false},  {0xFEFF, false},
        {0x0085, false},  {0x1B, false},    {0x00, false},    {U'a', false},    {0x110000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWhitespace(c.cp), c.white) << std::hex << static_cast<unsigned>(c.cp);
    }
}

// Blank and strip share the white space set above, so text is blank exactly when nothing is left
// after stripping. White space of several bytes, such as U+3000, is removed whole, and white space
// inside the text stays.
TEST(SupportText, BlankAndStrip) {
    struct Case {
        std::string text;
        bool blank;
        std::string stripped;
    };
    const Case cases[] = {
        {"", true, ""},
        {" \t\r\n\x0B\x0C", true, ""},
        {"\x1C\x1F", true, ""},
        {"\u3000\u2029", true, ""},
        {"\u00A0", false, "\u00A0"},
        {"\u202F x \u2007", false, "\u202F x \u2007"},
        {" \u3000a b\u2028 ", false, "a b"},
        {"\u0085a", false, "\u0085a"},
        {"  \xFF  ", false, "\xFF"},  // an undecodable byte is kept, not white space
        {"a", false, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isBlank(c.text), c.blank) << c.text;
        EXPECT_EQ(isBlank(std::optional<std::string>(c.text)), c.blank) << c.text;
        EXPECT_EQ(strip(c.text), c.stripped) << c.text;
    }
    // An absent text counts as blank.
    EXPECT_TRUE(isBlank(std::optional<std::string>()));
}

// A mapping may change the length of the text, so it cannot be done in place character by
// character. It may also depend on position: the capital sigma at the end of a word becomes
// U+03C2, not the usual U+03C3.
TEST(SupportText, CaseMappingIsLocaleIndependentAndFull) {
    struct Case {
        std::string in;
        std::string lower;
        std::string upper;
    };
    const Case cases[] = {
        {"Hello World", "hello world", "HELLO WORLD"},
        {"I", "i", "I"},                         // never the Turkish dotless i
        {"\u0130", "i\u0307", "\u0130"},         // İ keeps its dot as a combining mark
        {"stra\u00DFe", "stra\u00DFe", "STRASSE"},  // ß upper-cases to two letters
        {"\uFB01", "\uFB01", "FI"},
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},  // final sigma
        {"\U00010400x", "\U00010428x", "\U00010400X"},  // outside the BMP
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toLowerRoot(c.in), c.lower) << c.in;
        EXPECT_EQ(toUpperRoot(c.in), c.upper) << c.in;
    }
}

// Besides folding compatibility forms, NFKC composes: "e" and a combining acute, two code points,
// become the single U+00E9.
TEST(SupportText, NfkcFoldsCompatibilityForms) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\uFB01le", "file"},                    // ligature
        {"\uFF21\uFF22\uFF23\uFF11", "ABC1"},    // full-width letters and digits
        {"\uFF76", "\u30AB"},                    // half-width katakana
        {"e\u0301", "\u00E9"},                   // composed
        {"\u2460", "1"},
        {"x\u00B2", "x2"},
        {"plain ascii", "plain ascii"},
        {"\U0001D400", "A"},                     // mathematical bold capital A
        {"caf\u00E9 \u6F22\u5B57", "caf\u00E9 \u6F22\u5B57"},  // already normalised
        {"a\xFF" "b", "a\uFFFDb"},             // ill-formed input is repaired, never passed through
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nfkc(c.in), c.out) << c.in;
        // The shortcut must answer exactly "nfkc leaves this unchanged".
        EXPECT_EQ(isNfkc(c.in), c.in == c.out) << c.in;
    }
}

// A bad sequence gives one U+FFFD for the longest start that could still have become a character.
// E2 82 is such a start, so it counts once and the "A" after it survives. In E0 80 AF the 80 may
// not follow E0, so each of the three bytes is replaced on its own.
TEST(SupportText, Utf8DecodingIsStrict) {
    struct Case {
        std::string bytes;
        std::u32string decoded;
        // Kept apart from the decoded text, because a U+FFFD in the result proves nothing: it may
        // have been in the input, which is then valid.
        bool valid;
    };
    const char32_t R = 0xFFFD;
    const Case cases[] = {
        {"", U"", true},
        {"a\u00E9\u20AC\U0001F600", U"a\u00E9\u20AC\U0001F600", true},
        {"\xEF\xBF\xBD", {R}, true},                      // U+FFFD itself is fine
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}, true},
        {"\xC0\xAF", {R, R}, false},                      // overlong "/"
        {"\xE0\x80\xAF", {R, R, R}, false},               // overlong three-byte form
        {"\xF0\x80\x80\xAF", {R, R, R, R}, false},        // overlong four-byte form
        {"\xED\xA0\x80", {R, R, R}, false},               // surrogate half
        {"\xF4\x90\x80\x80", {R, R, R, R}, false},        // above U+10FFFF
        {"\xF5\x80", {R, R}, false},
        {"\xE2\x82" "A", {R, U'A'}, false},               // truncated sequence is one unit
        {"\xF0\x9F\x98", {R}, false},                     // truncated at the end
        {"\x80z", {R, U'z'}, false},                      // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUtf8(c.bytes), c.decoded) << testing::PrintToString(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(SupportText, Utf8EncodingReplacesWhatIsNoCharacter) {
    EXPECT_EQ(encodeUtf8(U"a\u00E9\u20AC\U0001F600\U0010FFFF"), "a\u00E9\u20AC\U0001F600\U0010FFFF");
    std::string out;
    // A surrogate half and a number above U+10FFFF have no UTF-8 form, so each is replaced by
    // U+FFFD. The second call adds to what the first one wrote.
    appendUtf8(out, 0xD800);
    appendUtf8(out, 0x110000);
    EXPECT_EQ(out, "\uFFFD\uFFFD");
    // Straddles the places where the encoded length changes: U+07FF takes two bytes, U+0800 and
    // U+FFFF three, U+10000 four.
    const std::string sample = "x\u07FF\u0800\uFFFF\U00010000";
    EXPECT_EQ(encodeUtf8(decodeUtf8(sample)), sample);
}

// escapeBytes doubles a backslash, so an escape cannot be confused with the same characters in the
// input, and it shows undecodable bytes as hex. escapeControlCharacters leaves backslashes, tabs,
// line ends and undecodable bytes alone, so its result can still be ill-formed UTF-8. The control
// U+009B shows the difference: one names its two bytes, the other its code point.
TEST(SupportText, EscapesNameExactlyAndControlsVisibly) {
    struct Case {
        std::string input;
        std::string bytes;     // escapeBytes
        std::string controls;  // escapeControlCharacters
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"n\xe9.txt", "n\\xe9.txt", "n\xe9.txt"},
        {"a\\b", "a\\\\b", "a\\b"},
        {"\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
        {"tab\tline\nreturn\r", "tab\\x09line\\x0areturn\\x0d", "tab\tline\nreturn\r"},
        {"del\x7f bell\x07", "del\\x7f bell\\x07", "del\\x7f bell\\x07"},
        {"csi\xc2\x9b", "csi\\xc2\\x9b", "csi\\u009b"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82", "cut \xe2\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(escapeBytes(c.input), c.bytes);
        EXPECT_EQ(escapeControlCharacters(c.input), c.controls);
    }
}

TEST(SupportText, Utf16LengthAndOffsets) {
    // a (1 unit, 1 byte), 😀 (2 units, 4 bytes), é (1 unit, 2 bytes)
    const std::string text = "a\U0001F600\u00E9";
    // 1 + 2 + 1 units; the same text is 1 + 4 + 2 = 7 bytes long.
    EXPECT_EQ(utf16Length(text), 4u);
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("\xFF\xFE"), 2u);  // each replacement counts once

    struct Offset {
        std::size_t utf16;
        std::size_t byte;
    };
    // An offset inside a surrogate pair falls back to the start of the character, so unit 2 gives
    // byte 1. Offsets past the end give the length of the text.
    const Offset toBytes[] = {{0, 0}, {1, 1}, {2, 1} /* inside the pair */, {3, 5}, {4, 7}, {99, 7}};
    for (const auto& o : toBytes) EXPECT_EQ(utf16OffsetToByteOffset(text, o.utf16), o.byte) << o.utf16;
    // The way back rounds down as well: bytes 2 to 4 lie inside the emoji and give unit 1, byte 6
    // lies inside the last character and gives unit 3.
    const Offset toUnits[] = {{0, 0}, {1, 1}, {1, 2}, {1, 4} /* inside the emoji */, {3, 5}, {3, 6}, {4, 7}, {4, 99}};
    for (const auto& o : toUnits) EXPECT_EQ(byteOffsetToUtf16Offset(text, o.byte), o.utf16) << o.byte;

    EXPECT_EQ(utf16Prefix(text, 0), "");
    EXPECT_EQ(utf16Prefix(text, 1), "a");
    EXPECT_EQ(utf16Prefix(text, 2), "a");  // never half a surrogate pair
    EXPECT_EQ(utf16Prefix(text, 3), "a\U0001F600");
    // A limit longer than the text returns all of it.
    EXPECT_EQ(utf16Prefix(text, 10), text);
}

// The order differs from that of code points and of UTF-8 bytes. U+1F600 is the pair D83D DE00 in
// UTF-16, and D83D is below E000, so it sorts before U+E000 although its code point is larger.
TEST(SupportText, CompareOrdersByUtf16CodeUnits) {
    struct Case {
        std::string a;
        std::string b;
        int sign;
    };
    const Case cases[] = {
        {"", "", 0},
        {"abc", "abc", 0},
        {"a", "b", -1},
        {"a", "ab", -1},
        {"", "a", -1},
        {"Z", "a", -1},
        {"\uD7FF", "\U0001F600", -1},
        // supplementary characters sort below U+E000..U+FFFF in UTF-16
        {"\U0001F600", "\uE000", -1},
        {"\U0010FFFF", "\uFFFD", -1},
        {"x\U0001F600", "x\U0001F601", -1},  // differ only in a continuation byte
        {"\u00E9\U0001F600", "\u00E9\uFFFF", -1},
        {"\u20AC", "\u20AD", -1},
    };
    // Only the sign of the result is part of the check, so any negative or positive number will
    // do.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compareUtf16(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, or a sort built on the function would have no
        // consistent order.
        EXPECT_EQ(sign(compareUtf16(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
    }

    std::vector<std::string> names = {"\uFF21", "\U0001F600", "b", "\u00E9", "B", "\uE000"};
    // Testing for less than 0 makes equal texts compare false, which std::sort requires.
    std::sort(names.begin(), names.end(), [](const auto& l, const auto& r) { return compareUtf16(l, r) < 0; });
    // The first units ascend: 0042, 0062, 00E9, D83D, E000, FF21.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "b", "\u00E9", "\U0001F600", "\uE000", "\uFF21"}));
}

}  // namespace
}  // namespace vesk::support

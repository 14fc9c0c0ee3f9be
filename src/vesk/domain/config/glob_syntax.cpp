/*
 * Checks a glob in one pass from left to right and throws at the first error; a normal return
 * means the syntax was accepted.
 */
#include "vesk/domain/config/glob_syntax.hpp"

#include <string>

#include "vesk/support/text.hpp"

namespace vesk::domain {
namespace {

// Lies above the highest Unicode code point, so it cannot be mistaken for a character.
constexpr char32_t kEnd = 0xFFFFFFFF;

[[noreturn]] void fail(const std::string& what, std::string_view glob, std::size_t index) {
    throw GlobSyntaxError(what + " near index " + std::to_string(index) + ": " + std::string(glob));
}

}  // namespace

void checkGlobSyntax(std::string_view glob) {
    // Code points, so that a range between two non-ASCII characters compares
    // the characters and not their bytes.
    const std::u32string text = support::decodeUtf8(glob);
    const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : kEnd; };
    bool inGroup = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i++];
        if (c == U'[') {
            if (at(i) == U'^') {
                ++i;  // a literal caret
            } else {
                if (at(i) == U'!') ++i;
                if (at(i) == U'-') ++i;  // a leading "-" is literal
            }
            // True while the previous character may begin a range. It is cleared after a complete
            // range, so "[a-c-e]" fails at the second "-".
            bool hasRangeStart = false;
            char32_t last = 0;
            char32_t current = kEnd;
            while (i < text.size()) {
                current = text[i++];
                if (current == U']') break;
                if (current == U'/') fail("Explicit 'name separator' in class", glob, i - 1);
                if (current == U'-') {
                    if (!hasRangeStart) fail("Invalid range", glob, i - 1);
                    current = at(i++);
                    // In "[a-]" the closing bracket follows the "-", which ends the class
                    // normally; at the end of the text the check after the loop reports the
                    // missing bracket.
                    if (current == kEnd || current == U']') break;
                    // Points at the start of the range: for "[z-a]" i is 4 here, giving index 1.
                    if (current < last) fail("Invalid range", glob, i - 3);
                    hasRangeStart = false;
                } else {
                    hasRangeStart = true;
                    last = current;
                }
            }
            if (current != U']') fail("Missing ']'", glob, i - 1);
        } else if (c == U'{') {
            if (inGroup) fail("Cannot nest groups", glob, i - 1);
            inGroup = true;
        } else if (c == U'}') {
            // Outside a group a "}" changes nothing and is accepted.
            inGroup = false;
        }
    }
    if (inGroup) fail("Missing '}'", glob, i == 0 ? 0 : i - 1);
}

}  // namespace vesk::domain

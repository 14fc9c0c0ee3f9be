/*
 * Filters a name character by character, remembering dropped characters as one pending separator
 * that is written only when a kept character follows. So "  My app! " becomes "My-app".
 */
#include "vesk/domain/naming/name_canonicalizer.hpp"

#include <unicode/uchar.h>

#include "vesk/support/text.hpp"

namespace vesk::domain::NameCanonicalizer {

namespace {

bool survives(char32_t cp) {
    return cp == U'_' || cp == U'-' || support::isLetterOrDecimalDigit(cp);
}

}  // namespace

std::string canonicalize(std::string_view input) {
    std::string out;
    bool separatorPending = false;
    for (char32_t cp : support::decodeUtf8(input)) {
        if (!survives(cp)) {
            separatorPending = true;
            continue;
        }
        // A pending separator is written even before "-" or "_": "a - b" is "a---b".
        if (separatorPending && !out.empty()) out += '-';
        support::appendUtf8(out, cp);
        separatorPending = false;
    }
    std::size_t begin = out.find_first_not_of("-_");
    // Text made only of "-" and "_" ends here, since npos is no valid start for substr.
    if (begin == std::string::npos) return {};
    std::size_t end = out.find_last_not_of("-_");
    return out.substr(begin, end - begin + 1);
}

}  // namespace vesk::domain::NameCanonicalizer

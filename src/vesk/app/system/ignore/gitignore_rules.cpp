/*
 * Turns the text of an ignore file into rules and decides whether they ignore a path. parse keeps
 * the rules in file order, and check tries them from last to first, so the last one that matches
 * decides. Each trial goes through wildmatches, which sets up a WildMemo for that pattern and
 * text; wildmatch looks up or stores answers there, and wildmatchAt does the matching, calling
 * wildmatch again wherever a star leaves a choice. The two abort answers tell an enclosing star
 * that moving further along the text is pointless.
 */
#include "vesk/app/system/ignore/gitignore_rules.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace vesk::app {
namespace {

// git's wildmatch with its path-name flag, byte for byte as git runs it: "*"
// and "?" never match "/", "**" between slashes (or at either end) matches
// any number of segments, classes never match "/".
enum class Wild { MATCH, NO_MATCH, ABORT_ALL, ABORT_TO_STARSTAR };

// Bytes from 0x80 up are in no class, whatever the locale, so a negated class matches them one
// byte at a time.
bool isAsciiClass(std::string_view name, unsigned char c) {
    if (c >= 0x80) return false;
    // strchr also finds the terminating NUL, hence the test for 0.
    const auto in = [&](const char* set) { return std::strchr(set, c) != nullptr && c != 0; };
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (name == "alnum") return upper || lower || digit;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7F;
    if (name == "digit") return digit;
    if (name == "graph") return c > 0x20 && c < 0x7F;
    if (name == "lower") return lower;
    if (name == "print") return c >= 0x20 && c < 0x7F;
    if (name == "punct") return c > 0x20 && c < 0x7F && !upper && !lower && !digit;
    if (name == "space") return in(" \t\n\v\f\r");
    if (name == "upper") return upper;
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return false;
}

// Tells an unknown name from a class that lacks the byte, since isAsciiClass returns false for
// both. The two lists of names must stay in step.
bool isKnownClass(std::string_view name) {
    for (const char* known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct",
                              "space", "upper", "xdigit"}) {
        if (name == known) return true;
    }
    return false;
}

// A byte that cannot be searched for as itself after a star; "\" is one because the literal is the
// byte after it.
bool isGlobSpecial(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// A match's answer depends only on where it starts in the pattern and in the
// text, so answers are remembered once a match has branched often: patterns
// such as many "**/" in a row would otherwise take exponential time, and a
// hostile .gitignore in a project would hang the scan.
class WildMemo {
public:
    // One slot more than each length, because a match may also start at the terminating NUL.
    WildMemo(const unsigned char* pattern, std::size_t patternLength, const unsigned char* text, std::size_t textLength)
        : pattern_(pattern), text_(text), patternSlots_(patternLength + 1), textSlots_(textLength + 1) {}

    // Null while matches are few, and for inputs too large to remember.
    signed char* slot(const unsigned char* p, const unsigned char* text) {
        // A pattern of 20 bytes and a text of 50 need 21 * 51 = 1071 slots, allocated only from
        // the 1025th call on, so ordinary matches allocate nothing.
        if (++calls_ <= kCallsBeforeMemo || patternSlots_ * textSlots_ > kMaxSlots) return nullptr;
        if (answers_.empty()) answers_.assign(patternSlots_ * textSlots_, kUnknown);
        // The table is one row per pattern position: with 51 text slots, pattern offset 3 and text
        // offset 10 give 3 * 51 + 10 = 163. It is sized once, so a slot stays valid through the
        // nested calls.
        return &answers_[static_cast<std::size_t>(p - pattern_) * textSlots_ + static_cast<std::size_t>(text - text_)];
    }

    // Must lie outside the values of Wild, which run from 0 to 3.
    static constexpr signed char kUnknown = -1;

private:
    static constexpr std::size_t kCallsBeforeMemo = 1024;
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 26;

    const unsigned char* pattern_;
    const unsigned char* text_;
    std::size_t patternSlots_;
    std::size_t textSlots_;
    std::size_t calls_ = 0;
    std::vector<signed char> answers_;
};

Wild wildmatchAt(const unsigned char* p, const unsigned char* text, WildMemo& memo);

Wild wildmatch(const unsigned char* p, const unsigned char* text, WildMemo& memo) {
    signed char* known = memo.slot(p, text);
    if (known != nullptr && *known != WildMemo::kUnknown) return static_cast<Wild>(*known);
    const Wild answer = wildmatchAt(p, text, memo);
    if (known != nullptr) *known = static_cast<signed char>(answer);
    return answer;
}

// Both strings are NUL-terminated (std::string::c_str()).
Wild wildmatchAt(const unsigned char* p, const unsigned char* text, WildMemo& memo) {
    // The start of this call's pattern, not of the whole one. A nested call can start with a star
    // only just after a "/", so the test for a "**" at the start still holds.
    const unsigned char* const pattern = p;
    for (; *p != '\0'; ++text, ++p) {
        unsigned char pc = *p;
        unsigned char tc = *text;
        // The text is used up while the pattern needs another byte; starting later leaves even
        // less text, so enclosing stars give up too. A star may still match nothing.
        if (tc == '\0' && pc != '*') return Wild::ABORT_ALL;
        switch (pc) {
            case '\\':
                // The next byte is compared as itself. A "\" at the end of the pattern yields NUL,
                // which differs from the text byte, so nothing matches.
                pc = *++p;
                [[fallthrough]];
            default:
                if (tc != pc) return Wild::NO_MATCH;
                continue;
            case '?':
                if (tc == '/') return Wild::NO_MATCH;
                continue;
            case '*': {
                bool matchSlash;
                if (*++p == '*') {
                    const unsigned char* previous = p - 2;
                    while (*++p == '*') {
                    }
                    if ((previous < pattern || *previous == '/') &&
                        (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                        // "**/" may also match no folder at all: "a/**/b" matches "a/b".
                        if (p[0] == '/' && wildmatch(p + 1, text, memo) == Wild::MATCH) return Wild::MATCH;
                        matchSlash = true;
                    } else {
                        matchSlash = false;
                    }
                } else {
                    matchSlash = false;
                }
                if (*p == '\0') {
                    if (!matchSlash && std::strchr(reinterpret_cast<const char*>(text), '/') != nullptr) {
                        return Wild::NO_MATCH;
                    }
                    return Wild::MATCH;
                }
                if (!matchSlash && *p == '/') {
                    const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                    if (slash == nullptr) return Wild::NO_MATCH;
                    text = reinterpret_cast<const unsigned char*>(slash);
                    break;  // the loop's increment consumes the slash
                }
                while (true) {
                    if (tc == '\0') break;
                    // Skips straight to the next place where the literal occurs, sparing a nested
                    // match at each byte between. A single star stops the search at a slash.
                    if (!isGlobSpecial(*p)) {
                        const unsigned char literal = *p;
                        while ((tc = *text) != '\0' && (matchSlash || tc != '/')) {
                            if (tc == literal) break;
                            ++text;
                        }
                        if (tc != literal) return Wild::NO_MATCH;
                    }
                    const Wild matched = wildmatch(p, text, memo);
                    if (matched != Wild::NO_MATCH) {
                        // A match or ABORT_ALL ends the search. ABORT_TO_STARSTAR ends it for a
                        // single star only, since a "**" can still move past the slash that
                        // stopped the inner star.
                        if (!matchSlash || matched != Wild::ABORT_TO_STARSTAR) return matched;
                    } else if (!matchSlash && tc == '/') {
                        // This star cannot cross the slash, and an enclosing single star would
                        // fail the same way, so the answer goes up to the nearest "**".
                        return Wild::ABORT_TO_STARSTAR;
                    }
                    tc = *++text;
                }
                return Wild::ABORT_ALL;
            }
            case '[': {
                pc = *++p;
                if (pc == '^') pc = '!';
                const bool negated = pc == '!';
                if (negated) pc = *++p;
                unsigned char previous = 0;
                bool matched = false;
                // The first member is handled before "]" is looked for, so "[]a]" holds "]" and
                // "a".
                do {
                    if (pc == '\0') return Wild::ABORT_ALL;
                    if (pc == '\\') {
                        pc = *++p;
                        if (pc == '\0') return Wild::ABORT_ALL;
                        if (tc == pc) matched = true;
                    } else if (pc == '-' && previous != 0 && p[1] != '\0' && p[1] != ']') {
                        // previous is the range's start: in "[a-c]" it is "a", and "b" lies
                        // between. A "-" at either end of the class is an ordinary member.
                        pc = *++p;
                        if (pc == '\\') {
                            pc = *++p;
                            if (pc == '\0') return Wild::ABORT_ALL;
                        }
                        if (tc <= pc && tc >= previous) matched = true;
                        pc = 0;  // no range may start at a range's end
                    } else if (pc == '[' && p[1] == ':') {
                        const unsigned char* start = p += 2;
                        while ((pc = *p) != '\0' && pc != ']') ++p;
                        if (pc == '\0') return Wild::ABORT_ALL;
                        // For "[[:digit:]]", start is at "d" and p at the inner "]", 6 bytes on,
                        // so the name has 5. p stays there, and the loop's step moves past it.
                        const std::ptrdiff_t length = p - start - 1;
                        if (length < 0 || p[-1] != ':') {
                            // No ":]": the "[" was an ordinary member.
                            p = start - 2;
                            pc = '[';
                            if (tc == pc) matched = true;
                            // Goes to the loop's condition, which steps past the "[", so the ":"
                            // and what follows are read as ordinary members.
                            continue;
                        }
                        const std::string_view name(reinterpret_cast<const char*>(start),
                                                    static_cast<std::size_t>(length));
                        // An unknown class name fails the match, even in a negated class.
                        if (!isKnownClass(name)) return Wild::ABORT_ALL;
                        if (isAsciiClass(name, tc)) matched = true;
                        // A named class cannot start a range, so the "-" in "[[:digit:]-z]" is an
                        // ordinary member.
                        pc = 0;
                    } else if (tc == pc) {
                        matched = true;
                    }
                } while (previous = pc, (pc = *++p) != ']');
                // Equal flags mean failure: "[!a]" rejects "a" with both true, and "[a]" rejects
                // "b" with both false.
                if (matched == negated || tc == '/') return Wild::NO_MATCH;
                continue;
            }
        }
    }
    // Text left over is a plain mismatch, not an abort, so an enclosing star tries its next
    // position.
    return *text != '\0' ? Wild::NO_MATCH : Wild::MATCH;
}

bool wildmatches(const std::string& pattern, const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(pattern.c_str());
    const auto* t = reinterpret_cast<const unsigned char*>(text.c_str());
    WildMemo memo(p, pattern.size(), t, text.size());
    return wildmatch(p, t, memo) == Wild::MATCH;
}

// Trailing blanks go unless escaped with "\".
void trimTrailingSpaces(std::string& line) {
    // Where the current run of blanks starts; any other character ends the run. "foo" with two
    // blanks is cut to "foo", but a blank after "\" is skipped over and stays. Tabs are not
    // trimmed.
    std::optional<std::size_t> lastSpace;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (!lastSpace) lastSpace = i;
        } else if (c == '\\') {
            ++i;
            if (i >= line.size()) return;
            lastSpace.reset();
        } else {
            lastSpace.reset();
        }
    }
    if (lastSpace) line.erase(*lastSpace);
}

}  // namespace

GitignoreRules GitignoreRules::parse(std::string_view fileText) {
    GitignoreRules rules;
    // A UTF-8 byte order mark would otherwise become part of the first pattern.
    if (fileText.substr(0, 3) == "\xEF\xBB\xBF") fileText.remove_prefix(3);
    std::size_t start = 0;
    // Text ending in a newline gives one more, empty line, which is skipped; start then passes the
    // size and the loop ends.
    while (start <= fileText.size()) {
        std::size_t end = fileText.find('\n', start);
        if (end == std::string_view::npos) end = fileText.size();
        std::string line(fileText.substr(start, end - start));
        start = end + 1;
        // Like git, a line holding a NUL byte ends there.
        if (const std::size_t nul = line.find('\0'); nul != std::string::npos) line.erase(nul);
        if (line.empty() || line[0] == '#') continue;
        // Removed before the blanks, so that blanks in front of a carriage return are trimmed too.
        if (line.back() == '\r') line.pop_back();
        trimTrailingSpaces(line);
        Rule rule;
        std::string_view body = line;
        if (!body.empty() && body[0] == '!') {
            rule.negated = true;
            body.remove_prefix(1);
        }
        if (!body.empty() && body.back() == '/') {
            rule.directoryOnly = true;
            body.remove_suffix(1);
        }
        if (body.empty()) continue;
        // Tested after the trailing slash is gone and before the leading one goes: "build/"
        // matches that name at any depth, while "/build" is compared with the whole path and so
        // matches only at the top.
        rule.basenameOnly = body.find('/') == std::string_view::npos;
        if (body[0] == '/') body.remove_prefix(1);
        rule.pattern = std::string(body);
        rules.rules_.push_back(std::move(rule));
    }
    return rules;
}

// relativePath must use "/" and have no leading slash, as parse strips it from patterns. Only the
// path itself is tested: "build/" gives no opinion on the file "build/a.c", so a caller has to ask
// about the folders above it first.
GitignoreRules::Verdict GitignoreRules::check(std::string_view relativePath, bool isDirectory) const {
    if (rules_.empty() || relativePath.empty()) return Verdict::NO_OPINION;
    const std::size_t slash = relativePath.rfind('/');
    const std::string path(relativePath);
    const std::string basename(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
    // With "*.log" followed by "!keep.log", keep.log meets the negated rule first and is not
    // ignored.
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        if (rule->directoryOnly && !isDirectory) continue;
        const bool matched = wildmatches(rule->pattern, rule->basenameOnly ? basename : path);
        if (matched) return rule->negated ? Verdict::NOT_IGNORED : Verdict::IGNORED;
    }
    return Verdict::NO_OPINION;
}

}  // namespace vesk::app

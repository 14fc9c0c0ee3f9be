/*
 * Checks the glob patterns that are matched against whole paths. A pattern is compiled once and
 * can then be asked about many paths, running either on a prebuilt table or directly on an
 * automaton. The tests fix the meaning of the syntax, compare the two ways of running, cover a
 * pattern too large for a table, and make sure malformed patterns are refused at compile time.
 */
#include "vesk/app/system/ignore/glob_matcher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk/domain/config/glob_syntax.hpp"

namespace vesk::app {
namespace {

TEST(GlobMatcherTest, MatchesWholePathsWithSegmentAwareWildcards) {
    const struct {
        std::string pattern;
        std::string path;
        bool matches;
    } cases[] = {
        {"*.md", "a.md", true},
        {"*.md", ".md", true},
        {"*.md", "docs/a.md", false},
        {"*.md", "a.md.bak", false},
        {"**/*.md", "docs/a.md", true},
        {"**/*.md", "a/b/c/a.md", true},
        {"**/*.md", "a.md", false},  // "**/" needs a folder; the scanner's root matcher covers the root
        {"**", "a/b/c", true},
        {"***", "a/b", true},
        {"docs/**", "docs/a/b", true},
        {"docs/**", "docs", false},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/b", false},
        {"*/*", "a/b", true},
        {"*/*", "a/b/c", false},
        {"src/[a-z]?.c", "src/ab.c", true},
        {"src/[a-z]?.c", "src/Ab.c", false},
        {"a?c", "a/c", false},
        {"?", "é", true},
        {"[!a]", "b", true},
        {"[!a]", "a", false},
        {"[!a]", "/", false},
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"[a-]", "b", false},
        {"[^x]", "^", true},
        {"[^x]", "x", true},
        {"[^x]", "y", false},
        {"[]", "]", false},
        {"[{]", "{", true},
        {"[é-ü]", "ö", true},
        {"[é-ü]", "a", false},
        {"*.{md,txt}", "a.txt", true},
        {"*.{md,txt}", "a.rst", false},
        {"{a,}b", "b", true},
        {"{docs/**,*.md}", "docs/x/y.txt", true},
        {"}", "}", true},
        {"a,b", "a,b", true},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobMatcher::compile(c.pattern).matches(c.path), c.matches) << c.pattern << " on " << c.path;
    }
}

// ASCII paths run on the table built at compile time; the automaton run
// directly is the reference it must agree with on every pattern and path.
TEST(GlobMatcherTest, TheTableAgreesWithTheAutomatonItWasBuiltFrom) {
    const std::string patterns[] = {"*.md", "**/*.md", "**", "docs/**", "a/**/b", "*/*", "src/[a-z]?.c",
                                    "[!a]", "[-a]", "*.{md,txt}", "{a,}b", "{docs/**,*.md}", "a\\*b",
                                    "corpus/**/*-{1,2,3}???.*", "**/a*b*c", "?*/**/x?", "[!.]**"};
    // All paths are ASCII, since the table serves only those. The empty path, a lone slash and
    // \x7f, the last ASCII code, probe the edges.
    const std::string paths[] = {"", "a", "a.md", ".md", "docs", "docs/a.md", "a/b/c/a.md", "a/x/y/b",
                                 "a/b", "src/ab.c", "src/Ab.c", "/", "-", "b", "a.txt", "docs/x/y.txt",
                                 "a*b", "axb", "corpus/n/note-1234.md", "corpus/n/m/note-4234.md",
                                 "corpus/note-2000.", "x/abc", "x/aXbYc/", "ab/c/d/xy", "z/x", "~/\x7f"};
    for (const auto& pattern : patterns) {
        const GlobMatcher table = GlobMatcher::compile(pattern);
        // The 0 makes this matcher run without a table, so the two sides really take different
        // routes.
        const GlobMatcher automaton = GlobMatcher::compile(pattern, 0);
        for (const auto& path : paths) {
            EXPECT_EQ(table.matches(path), automaton.matches(path)) << pattern << " on " << path;
        }
    }
}

// "the thirteenth character from the end is an a" needs thousands of table
// states; such a pattern keeps matching through the automaton.
TEST(GlobMatcherTest, APatternTooLargeForATableStillMatches) {
    // Twelve question marks follow the a. A table has to remember which of the last 13 characters
    // were an a, which can take up to 2^13 = 8192 states.
    const GlobMatcher glob = GlobMatcher::compile("**a????????????");
    EXPECT_TRUE(glob.matches("xxa123456789012"));
    // The double star takes "b/", so the slash in front does not prevent the match.
    EXPECT_TRUE(glob.matches("b/a2345678901ab"));
    EXPECT_FALSE(glob.matches("xxb123456789012"));
    // Only eleven characters follow the a, one too few for the question marks.
    EXPECT_FALSE(glob.matches("a12345678901"));
}

TEST(GlobMatcherTest, RefusesWhatTheConfigurationRefusesAndADanglingEscape) {
    // In order: an unclosed class, nested braces, an unclosed brace, a reversed range, a slash
    // inside a class, and a backslash with nothing after it.
    for (const std::string pattern : {"[abc", "{a,{b}}", "{a", "[z-a]", "[a/b]", "a\\"}) {
        EXPECT_THROW(GlobMatcher::compile(pattern), domain::GlobSyntaxError) << pattern;
    }
}

}  // namespace
}  // namespace vesk::app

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

TEST(GlobMatcherTest, RefusesWhatTheConfigurationRefusesAndADanglingEscape) {
    for (const std::string pattern : {"[abc", "{a,{b}}", "{a", "[z-a]", "[a/b]", "a\\"}) {
        EXPECT_THROW(GlobMatcher::compile(pattern), domain::GlobSyntaxError) << pattern;
    }
}

}  // namespace
}  // namespace vesk::app

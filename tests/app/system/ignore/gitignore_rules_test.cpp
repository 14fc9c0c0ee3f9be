/*
 * Checks how ignore rules written in gitignore syntax are parsed and applied to paths. Each case
 * parses a rule text, asks for the verdict on one path, and compares it with one of three answers:
 * ignored, explicitly not ignored, or no opinion when no rule applies. Further tests cover rules
 * that could take exponential time and input that yields no rules.
 */
#include "vesk/app/system/ignore/gitignore_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::app {
namespace {

using Verdict = GitignoreRules::Verdict;

// Many rows come in pairs that differ in one point, so a failure shows which part of the syntax
// broke. The order of rules matters: with "*.log" then "!keep.log" the file keep.log is kept, and
// with the two lines swapped it is ignored, because the last matching rule decides.
TEST(GitignoreRulesTest, AnswersAsGitDoes) {
    const struct {
        std::string rules;
        std::string path;
        // Whether the path names a folder. A rule ending in a slash needs it: "build/" ignores the
        // folder build but has no opinion on a file of that name.
        bool folder;
        Verdict verdict;
    } cases[] = {
        {"*.tmp", "a.tmp", false, Verdict::IGNORED},
        {"*.tmp", "deep/er/a.tmp", false, Verdict::IGNORED},
        {"*.tmp", "a.tmpx", false, Verdict::NO_OPINION},
        {"build/", "build", true, Verdict::IGNORED},
        {"build/", "x/build", true, Verdict::IGNORED},
        {"build/", "build", false, Verdict::NO_OPINION},
        {"/build", "build", false, Verdict::IGNORED},
        {"/build", "x/build", false, Verdict::NO_OPINION},
        {"doc/frotz", "doc/frotz", true, Verdict::IGNORED},
        {"doc/frotz", "a/doc/frotz", true, Verdict::NO_OPINION},
        {"*.log\n!keep.log", "keep.log", false, Verdict::NOT_IGNORED},
        {"*.log\n!keep.log", "other.log", false, Verdict::IGNORED},
        {"!keep.log\n*.log", "keep.log", false, Verdict::IGNORED},
        {"**/foo", "foo", false, Verdict::IGNORED},
        {"**/foo", "a/b/foo", false, Verdict::IGNORED},
        {"a/**/b", "a/b", false, Verdict::IGNORED},
        {"a/**/b", "a/x/y/b", false, Verdict::IGNORED},
        {"a/**/b", "a/xb", false, Verdict::NO_OPINION},
        {"foo/**", "foo/x/y", false, Verdict::IGNORED},
        {"foo/**", "foo", true, Verdict::NO_OPINION},
        {"a/*", "a/b", false, Verdict::IGNORED},
        {"a/*", "a/b/c", false, Verdict::NO_OPINION},
        {"a**b", "axxb", false, Verdict::IGNORED},
        {"a**b", "ax/yb", false, Verdict::NO_OPINION},
        {"?.md", "a.md", false, Verdict::IGNORED},
        {"?.md", "ab.md", false, Verdict::NO_OPINION},
        {"[a-c].txt", "b.txt", false, Verdict::IGNORED},
        {"[a-c].txt", "d.txt", false, Verdict::NO_OPINION},
        {"[!a].txt", "a.txt", false, Verdict::NO_OPINION},
        {"[^a].txt", "b.txt", false, Verdict::IGNORED},
        {"[]a]", "]", false, Verdict::IGNORED},
        {"[[:digit:]]x", "7x", false, Verdict::IGNORED},
        {"[[:digit:]]x", "ax", false, Verdict::NO_OPINION},
        {"\\#hash", "#hash", false, Verdict::IGNORED},
        {"# comment", "# comment", false, Verdict::NO_OPINION},
        {"\\!bang", "!bang", false, Verdict::IGNORED},
        {"trail   ", "trail", false, Verdict::IGNORED},
        {"trail\\ ", "trail ", false, Verdict::IGNORED},
        {"trail\\ ", "trail", false, Verdict::NO_OPINION},
        {"*.tmp\r\n", "a.tmp", false, Verdict::IGNORED},
        {"\xEF\xBB\xBF*.tmp", "a.tmp", false, Verdict::IGNORED},
        {"\n\n!\n/\n", "anything", false, Verdict::NO_OPINION},
        {"**/node_modules/", "x/node_modules", true, Verdict::IGNORED},
    };
    // Rules are parsed afresh for each row, so no row can affect another.
    for (const auto& c : cases) {
        EXPECT_EQ(GitignoreRules::parse(c.rules).check(c.path, c.folder), c.verdict)
            << "rules [" << c.rules << "] path " << c.path << (c.folder ? " (folder)" : "");
    }
}

// Every "**/" may match no folder or many, so a naive matcher tries
// exponentially many splits of the path; such a rule must still be answered
// (as git answers it) instead of hanging the scan.
TEST(GitignoreRulesTest, ManyDoubleStarSegmentsAreAnsweredWithoutBlowingUp) {
    // The finished rule needs at least 40 folders named a before its last name, and the path
    // offers 60. A matcher that tried every way to place 40 in 60 would face more than 10^15
    // choices before it could reject the name y. The path a/a/x has only two such folders, so it
    // cannot match.
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "**/a/";
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += "a/";
    const struct {
        std::string rules;
        std::string path;
        Verdict verdict;
    } cases[] = {
        {rule + "x", deep + "y", Verdict::NO_OPINION},
        {rule + "x", deep + "x", Verdict::IGNORED},
        {rule + "x", "a/a/x", Verdict::NO_OPINION},
        {std::string(400, '*') + "/" + std::string(400, '*') + "/*z", deep + "y", Verdict::NO_OPINION},
    };
    for (const auto& c : cases) {
        // The rule texts run to hundreds of characters, so the failure message shows just the
        // first 40.
        EXPECT_EQ(GitignoreRules::parse(c.rules).check(c.path, false), c.verdict) << c.rules.substr(0, 40);
    }
}

TEST(GitignoreRulesTest, KeepsOnlyRealRules) {
    EXPECT_TRUE(GitignoreRules::parse("# only a comment\n\n   \n").empty());
    // Of the four lines only the comment is dropped; the negated rule and the folder rule count
    // like the plain one.
    EXPECT_EQ(GitignoreRules::parse("a\n# c\n!b\nc/\n").size(), 3u);
    // A default-constructed set holds no rules and can be asked without parsing first.
    EXPECT_EQ(GitignoreRules().check("a", false), Verdict::NO_OPINION);
}

}  // namespace
}  // namespace vesk::app

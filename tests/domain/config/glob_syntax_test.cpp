/*
 * Runs checkGlobSyntax over globs it must accept and globs it must refuse with a given problem.
 */
#include "vesk/domain/config/glob_syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::domain {
namespace {

// A hyphen at either end of a class, a '}' or comma outside a group and a '{' inside a class are
// all accepted.
TEST(GlobSyntaxTest, AcceptsTheGlobForms) {
    for (const std::string glob : {"**/*", "*.md", "docs/**/*.{md,txt}", "src/[a-z]?.c", "[!-a]*", "[-a]", "[a-]",
                                   "[^x]", "[]", "}", "a,b", "{a,b}/c", "[é-ü]", "[{]"}) {
        EXPECT_NO_THROW(checkGlobSyntax(glob)) << glob;
    }
}

// Ranges compare characters, not bytes: ü to é descends from U+00FC to U+00E9, though the UTF-8
// bytes around the hyphen, BC and C3, would ascend.
TEST(GlobSyntaxTest, RefusesBrokenClassesAndGroups) {
    const struct {
        std::string glob;
        std::string problem;
    } cases[] = {
        {"[a-", "Missing ']'"},
        {"[abc", "Missing ']'"},
        {"[", "Missing ']'"},
        {"[a/b]", "Explicit 'name separator' in class"},
        {"[z-a]", "Invalid range"},
        {"[ü-é]", "Invalid range"},
        {"[a-b-c]", "Invalid range"},
        {"{a,{b}}", "Cannot nest groups"},
        {"{a,b", "Missing '}'"},
    };
    for (const auto& c : cases) {
        try {
            checkGlobSyntax(c.glob);
            ADD_FAILURE() << "accepted " << c.glob;
        } catch (const GlobSyntaxError& error) {
            // Only part of the message is compared, so it may say more than the problem.
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << c.glob << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace vesk::domain

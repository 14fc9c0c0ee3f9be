/*
 * Checks what ProjectConfig stores, what it refuses and when two of them are equal. A helper
 * builds the configurations with a fixed name and flags, so a test passes just the root and the
 * globs it is about. Refusals are compared by message, which names the list at fault, and one test
 * follows the nested exception down to the glob checker's own error.
 */
#include "vesk/domain/config/project_config.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "vesk/domain/config/glob_syntax.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

using Globs = std::vector<std::string>;

// The name and the two flags never vary here; the equality test calls the constructor directly to
// change them.
ProjectConfig project(const std::filesystem::path& root, const Globs& include = {"**/*"}, const Globs& exclude = {}) {
    return ProjectConfig(ProjectName("notes"), root, include, exclude, true, false);
}

// Dot segments and a trailing slash disappear: "/work/../docs/." is stored as "/docs".
TEST(ProjectConfigTest, StoresTheRootNormalised) {
    EXPECT_EQ(project("/work/../docs/.").root(), std::filesystem::path("/docs"));
    EXPECT_EQ(project("/work/notes/").root(), std::filesystem::path("/work/notes"));
    EXPECT_EQ(project("/").root(), std::filesystem::path("/"));
}

// An empty root counts as missing and has its own exception type; "~/notes" is refused as
// relative, so the tilde is not expanded.
TEST(ProjectConfigTest, RefusesAMissingOrRelativeRoot) {
    // The inner catch checks the message and rethrows, so the outer macro still sees the type and
    // also fails when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                project("");
            } catch (const support::MissingValue& error) {
                EXPECT_STREQ(error.what(), "root");
                throw;
            }
        },
        support::MissingValue);
    for (const std::string root : {"notes", "./notes", "~/notes"}) {
        try {
            project(root);
            ADD_FAILURE() << "accepted " << root;
        } catch (const support::InvalidArgument& error) {
            EXPECT_STREQ(error.what(), "Project root must be absolute");
        }
    }
}

// A repeated glob stays in the list, and an empty exclude list is allowed, unlike an empty include
// list.
TEST(ProjectConfigTest, NormalisesGlobSeparatorsAndKeepsOrderAndDuplicates) {
    const ProjectConfig config = project("/p", {"docs\\**\\*.md", "*.txt", "*.txt"}, {"build\\*"});
    EXPECT_EQ(config.include(), (Globs{"docs/**/*.md", "*.txt", "*.txt"}));
    EXPECT_EQ(config.exclude(), (Globs{"build/*"}));
    EXPECT_TRUE(project("/p", {"**/*"}, {}).exclude().empty());
}

// Separators are converted before the syntax check, so "[a\b]" is refused for the slash in its
// class and quoted in the message as "[a/b]".
TEST(ProjectConfigTest, RefusesBadGlobListsWithTheFieldInTheMessage) {
    const struct {
        Globs include;
        Globs exclude;
        std::string message;
    } cases[] = {
        {{}, {}, "Project include must not be empty"},
        {{"  "}, {}, "Project include glob must not be empty"},
        {{"*.md", ""}, {}, "Project include glob must not be empty"},
        {{"*.md"}, {"\t"}, "Project exclude glob must not be empty"},
        {{"[a-"}, {}, "Invalid project include glob: [a-"},
        {{"{a,{b}}"}, {}, "Invalid project include glob: {a,{b}}"},
        {{"*.md"}, {"[a\\b]"}, "Invalid project exclude glob: [a/b]"},
        // include is checked before exclude
        {{"[z-a]"}, {"  "}, "Invalid project include glob: [z-a]"},
    };
    for (const auto& c : cases) {
        try {
            project("/p", c.include, c.exclude);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const support::InvalidArgument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(ProjectConfigTest, InvalidGlobCarriesTheCompilerErrorAsCause) {
    try {
        project("/p", {"{a"});
        FAIL() << "accepted an unclosed group";
    } catch (const support::InvalidArgument& error) {
        // The cast succeeds only if the thrown object also derives from std::nested_exception, as
        // one thrown with std::throw_with_nested does.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        // The assertion ends the test here, before a null pointer could be dereferenced.
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), GlobSyntaxError);
    }
}

// Each unequal case changes one field of the base. The root is compared as stored, so "/p/."
// equals "/p", and names that differ only in case are different.
TEST(ProjectConfigTest, EqualityCoversEveryField) {
    const ProjectConfig base = project("/p");
    EXPECT_EQ(base, project("/p/."));
    EXPECT_NE(base, project("/q"));
    EXPECT_NE(base, project("/p", {"*.md"}));
    EXPECT_NE(base, project("/p", {"**/*"}, {"x"}));
    EXPECT_NE(base, ProjectConfig(ProjectName("notes"), "/p", {"**/*"}, {}, false, false));
    EXPECT_NE(base, ProjectConfig(ProjectName("notes"), "/p", {"**/*"}, {}, true, true));
    EXPECT_NE(base, ProjectConfig(ProjectName("Notes"), "/p", {"**/*"}, {}, true, false));
}

}  // namespace
}  // namespace vesk::domain

/*
 * Pins that a project name is stored in canonical form, that a name with nothing left after that
 * step is refused, and that comparison and hashing work on the stored form with letter case
 * intact.
 */
#include "vesk/domain/naming/project_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

struct CanonicalCase {
    std::string input;
    std::string canonical;
};

// Each CanonicalCase becomes a test of its own, so one wrong form does not hide the others.
class ProjectNameCanonicalTest : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(ProjectNameCanonicalTest, TakesTheCanonicalForm) {
    EXPECT_EQ(ProjectName(GetParam().input).value(), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(Names, ProjectNameCanonicalTest,
                         ::testing::Values(CanonicalCase{"docs", "docs"}, CanonicalCase{"My Notes (2024)", "My-Notes-2024"},
                                           CanonicalCase{"Résumé dossier", "Résumé-dossier"},
                                           CanonicalCase{"my notes", "my-notes"}, CanonicalCase{"__a__", "a"},
                                           CanonicalCase{"-Notes 2024!-", "Notes-2024"}));

TEST(ProjectNameTest, RefusesNamesWithNothingLeft) {
    // These inputs hold only characters that are dropped or trimmed as separators, hyphens and
    // underscores included, so the canonical form is empty.
    for (const std::string input : {"???", "---", "", "   ", "_-_"}) {
        try {
            ProjectName name(input);
            ADD_FAILURE() << "accepted '" << input << "' as " << name.value();
        } catch (const support::InvalidArgument& error) {
            // The message is compared exactly, and the input is streamed to show which name
            // failed.
            EXPECT_STREQ(error.what(), "Project name is empty after canonicalization") << input;
        }
    }
}

TEST(ProjectNameTest, ComparesCaseSensitively) {
    EXPECT_NE(ProjectName("Docs"), ProjectName("docs"));
    EXPECT_EQ(ProjectName("my notes"), ProjectName("my-notes"));
    // "Docs" and "docs" stay apart and the repeated "docs" is merged, so three inserts leave two
    // entries.
    const std::unordered_set<ProjectName> names{ProjectName("Docs"), ProjectName("docs"), ProjectName("docs")};
    EXPECT_EQ(names.size(), 2u);
}

}  // namespace
}  // namespace vesk::domain

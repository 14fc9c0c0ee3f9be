/*
 * Checks how project names typed by a user become names from the configuration. Each table row
 * builds a small configuration, passes the requested names through ProjectSelection, and compares
 * either the resulting list or the error. Requested names are put into canonical form first and
 * looked up second, which decides both the error code and the spelling in the message.
 */
#include "vesk/app/project/project_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/app/common/app_error.hpp"

namespace vesk::app {
namespace {

using domain::ProjectName;
using Names = std::vector<std::string>;

// Only the names vary between cases; root, patterns and flags are fixed filler. ProjectName puts
// the configured names into canonical form too, so both sides of the lookup are comparable.
domain::VeskConfig configured(const Names& names) {
    std::vector<domain::ProjectConfig> projects;
    for (const std::string& name : names) {
        projects.emplace_back(ProjectName(name), "/p/" + name, std::vector<std::string>{"**/*"},
                              std::vector<std::string>{}, true, true);
    }
    return domain::VeskConfig(1, projects, {});
}

Names resolved(const domain::VeskConfig& config, const Names& requested) {
    Names names;
    for (const ProjectName& name : ProjectSelection::resolveExplicitProjectNames(config, requested)) {
        names.push_back(name.value());
    }
    return names;
}

// Canonical form trims and turns inner spaces into hyphens but keeps case, so "docs" and "Docs"
// are two projects. In the third row " b " becomes "b", which was already mentioned, and is
// dropped. An empty request stays empty and does not widen to all projects.
TEST(ProjectSelectionTest, ResolvesCanonicalNamesOnceInFirstMentionOrder) {
    const struct {
        Names configured;
        Names requested;
        Names expected;
    } cases[] = {
        {{"docs", "Docs"}, {"docs", "Docs", "docs"}, {"docs", "Docs"}},
        {{"my-notes", "a"}, {"my notes"}, {"my-notes"}},
        {{"a", "b"}, {"b", "a", " b "}, {"b", "a"}},
        {{"a"}, {}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved(configured(c.configured), c.requested), c.expected);
}

TEST(ProjectSelectionTest, RefusesMalformedAndUnknownNames) {
    const struct {
        Names configured;
        Names requested;
        AppError::Code code;
        std::string message;
    } cases[] = {
        {{"a"}, {"???"}, AppError::Code::INVALID_REQUEST,
         "Invalid project name: ??? Project name is empty after canonicalization"},
        {{"a"}, {"a", "   "}, AppError::Code::INVALID_REQUEST,
         "Invalid project name:     Project name is empty after canonicalization"},
        {{"a"}, {"my notes"}, AppError::Code::NOT_FOUND, "Project not found: my-notes"},
        {{"a"}, {"a", "b", "???"}, AppError::Code::NOT_FOUND, "Project not found: b"},
        {{"docs"}, {"Docs"}, AppError::Code::NOT_FOUND, "Project not found: Docs"},
    };
    for (const auto& c : cases) {
        try {
            resolved(configured(c.configured), c.requested);
            // Without this line a call that returns normally would let the case pass unnoticed.
            ADD_FAILURE() << "resolved " << c.message;
        } catch (const AppException& error) {
            EXPECT_EQ(error.error().code, c.code);
            EXPECT_EQ(error.error().message, c.message);
            EXPECT_EQ(error.error().remediation, "Run `vesk project list` to see configured projects.");
        }
    }
}

}  // namespace
}  // namespace vesk::app

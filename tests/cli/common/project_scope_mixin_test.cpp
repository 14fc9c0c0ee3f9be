/*
 * Parses whole command lines and checks which project names the mixin has gathered afterwards. The
 * mixin declares its option on the "embed" command, and parsing fills the list that projects()
 * returns.
 */
#include "vesk/cli/common/project_scope_mixin.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/cli/parser/command_line.hpp"

namespace vesk::cli {
namespace {

TEST(ProjectScopeMixin, KeepsEachNameOnceInFirstOrderAtEveryLevelBelowIt) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> projects;
    };
    const Case cases[] = {
        {{"embed"}, {}},
        {{"embed", "-p", "docs", "-p", "notes", "-p", "docs"}, {"docs", "notes"}},
        {{"embed", "--project=Docs", "-p", "docs"}, {"Docs", "docs"}},  // as typed, no canonicalisation
        {{"embed", "-p", "a", "sub", "--project", "b", "-p", "a"}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Each case needs a new scope, or names would carry over. It is declared before the root
        // and parser because the builder lambda holds a reference to it. "sub" declares nothing
        // itself, yet "--project b" after it reaches the same list.
        ProjectScopeMixin scope;
        CommandSpec root("vesk");
        root.addSubcommand("embed", {}, "Embed.", [&scope] {
            auto spec = std::make_unique<CommandSpec>("embed");
            scope.declare(*spec);
            spec->addSubcommand(std::make_unique<CommandSpec>("sub"));
            return spec;
        });
        CommandLine parser(root);
        parser.parse(c.args);
        EXPECT_EQ(scope.projects(), c.projects);
    }
}

}  // namespace
}  // namespace vesk::cli

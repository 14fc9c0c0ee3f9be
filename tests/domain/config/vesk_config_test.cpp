/*
 * Checks the rules VeskConfig enforces over its projects and contexts together, and the lookups it
 * answers from them. Small builders make the entries, and the tests then construct a configuration
 * and query it. Several expected values depend on the order in which entries are listed: default
 * search projects keep it, and source paths go to the first project that holds them. Effective
 * contexts are instead sorted by scope and path length.
 */
#include "vesk/domain/config/vesk_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

ProjectConfig project(const std::string& name, const std::string& root, bool defaultSearch = true) {
    return ProjectConfig(ProjectName(name), root, {"**/*"}, {}, defaultSearch, true);
}

// Without a project the context is global. The name is built only when given, since an empty
// optional is what marks that scope.
ContextConfig context(std::optional<std::string> project, const std::string& path, const std::string& text) {
    std::optional<ProjectName> name;
    if (project) name.emplace(*project);
    return ContextConfig(name, path, text);
}

// An accepted configuration comes back as text, so a missing refusal shows up as a mismatch in the
// caller's comparison. Exceptions of other types pass through and fail the test.
std::string constructionError(int version, std::vector<ProjectConfig> projects, std::vector<ContextConfig> contexts) {
    try {
        VeskConfig(version, std::move(projects), std::move(contexts));
    } catch (const support::InvalidArgument& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(VeskConfigTest, EmptyConfigurationIsVersionOneWithoutEntries) {
    const VeskConfig empty = VeskConfig::empty();
    EXPECT_EQ(empty.version(), 1);
    EXPECT_TRUE(empty.projects().empty());
    EXPECT_TRUE(empty.context().empty());
    EXPECT_EQ(empty, VeskConfig(1, {}, {}));
}

// The first case also has a duplicate project, so its message proves the version is checked first.
// Duplicates are found on stored forms: "my notes" and "my-notes" share one canonical name, and
// "\docs" becomes "/docs" before it is compared.
TEST(VeskConfigTest, RefusesBrokenInvariants) {
    const struct {
        const char* label;
        int version;
        std::vector<ProjectConfig> projects;
        std::vector<ContextConfig> contexts;
        std::string message;
    } cases[] = {
        {"version first", 2, {project("a", "/a"), project("a", "/b")}, {}, "Unsupported config version: 2"},
        {"version zero", 0, {}, {}, "Unsupported config version: 0"},
        {"same canonical name", 1, {project("my notes", "/a"), project("my-notes", "/b")}, {},
         "Duplicate project: my-notes"},
        {"unknown project", 1, {project("a", "/a")}, {context("b", "/", "x")},
         "Context references unknown project: b"},
        {"two global contexts", 1, {}, {context(std::nullopt, "/docs", "x"), context(std::nullopt, "\\docs", "y")},
         "Duplicate context: /docs"},
        {"two project contexts", 1, {project("a", "/a")}, {context("a", "/", "x"), context("a", "/", "y")},
         "Duplicate context: /"},
    };
    for (const auto& c : cases) EXPECT_EQ(constructionError(c.version, c.projects, c.contexts), c.message) << c.label;
}

// The table above catches a duplicate name as InvalidArgument, so this type must stay derived from
// it.
TEST(VeskConfigTest, DuplicateNameHasItsOwnErrorKind) {
    EXPECT_THROW(VeskConfig(1, {project("docs", "/a"), project("docs", "/b")}, {}),
                 VeskConfig::DuplicateProjectNameException);
}

// A context is a duplicate only when both project and path match, so "/x" may appear once globally
// and once for each project.
TEST(VeskConfigTest, AcceptsNamesDifferingInCaseAndSharedPathsAcrossScopes) {
    const VeskConfig config(1, {project("Docs", "/a"), project("docs", "/b")},
                            {context(std::nullopt, "/x", "g"), context("Docs", "/x", "p"), context("docs", "/x", "q")});
    EXPECT_EQ(config.projects().size(), 2u);
    EXPECT_EQ(config.context().size(), 3u);
}

// The result is c then b: not sorted by name, and without a, whose flag is off.
TEST(VeskConfigTest, DefaultSearchProjectsKeepConfigurationOrder) {
    const VeskConfig config(1, {project("c", "/c"), project("a", "/a", false), project("b", "/b")}, {});
    EXPECT_EQ(config.defaultSearchProjects(), (std::vector<ProjectName>{ProjectName("c"), ProjectName("b")}));
}

// The queried path has no leading slash, yet "docs/guides/x.md" falls under "/docs" and
// "/docs/guides". B comes before C although it is listed after it, because its path is shorter.
// Prefixes match whole elements, so "docs2/a.md" misses "/docs". The name "P" matches no project
// and gets only the global text.
TEST(VeskConfigTest, EffectiveContextJoinsApplicableTextsGlobalFirstShorterFirst) {
    const VeskConfig config(1, {project("p", "/p"), project("q", "/q")},
                            {context(std::nullopt, "/", "A"), context("p", "/docs/guides", "C"), context("p", "/docs", "B"),
                             context("q", "/", "D")});
    const struct {
        std::optional<std::string> project;
        std::optional<std::string> path;
        std::string expected;
    } cases[] = {
        {"p", "docs/guides/x.md", "A\n\nB\n\nC"},
        {"p", "readme.md", "A"},
        {std::nullopt, "docs/x.md", "A"},
        {"q", "docs/x.md", "A\n\nD"},
        {"p", "docs", "A\n\nB"},
        {"p", "docs2/a.md", "A"},
        {"p", std::nullopt, "A"},
        {"P", "docs/a.md", "A"},
    };
    for (const auto& c : cases) {
        // The views point into the strings of the case, which outlive the call.
        std::optional<std::string_view> project;
        std::optional<std::string_view> path;
        if (c.project) project = *c.project;
        if (c.path) path = *c.path;
        EXPECT_EQ(config.effectiveContext(project, path), c.expected)
            << c.project.value_or("(none)") << " " << c.path.value_or("(none)");
    }
}

// Length orders texts only within a scope: the project's "/" is the shortest path of all but still
// comes last.
TEST(VeskConfigTest, EffectiveContextPutsGlobalContextsFirstWhateverTheirLength) {
    const VeskConfig config(1, {project("p", "/p")},
                            {context("p", "/", "project root"), context(std::nullopt, "/docs/guides", "global deep"),
                             context(std::nullopt, "/docs", "global")});
    EXPECT_EQ(config.effectiveContext("p", "docs/guides/a.md"), "global\n\nglobal deep\n\nproject root");
    EXPECT_EQ(VeskConfig::empty().effectiveContext("p", "a.md"), "");
}

// The first match wins, not the deepest: "/data" is listed before "/data/docs" and takes the file,
// leaving "docs/a/b.txt" as the relative path.
TEST(VeskConfigTest, MapSourcePathFindsTheFirstHoldingProjectByWholeElements) {
    const VeskConfig config(1, {project("outer", "/data"), project("inner", "/data/docs"), project("docs", "/docs")}, {});
    const auto inner = config.mapSourcePath("/data/docs/a/b.txt");
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->project.name().value(), "outer");
    EXPECT_EQ(inner->relativePath, "docs/a/b.txt");

    // A plain string prefix test would wrongly place this path under "/docs".
    EXPECT_FALSE(config.mapSourcePath("/docs2/a.txt").has_value());
    EXPECT_FALSE(config.mapSourcePath("/elsewhere").has_value());

    // This normalises to the project's root itself, which is still a match and has an empty
    // relative path.
    const auto root = config.mapSourcePath("/docs/./x/..");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->project.name().value(), "docs");
    EXPECT_EQ(root->relativePath, "");
}

// The project's root is the current directory, so a relative path must resolve to a file inside
// it. An empty path is refused rather than taken as that directory.
TEST(VeskConfigTest, MapSourcePathTakesRelativePathsAgainstTheWorkingDirectory) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    const VeskConfig config(1, {project("here", cwd.string())}, {});
    const auto mapped = config.mapSourcePath("sub/file.md");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->relativePath, "sub/file.md");
    EXPECT_THROW(config.mapSourcePath(""), support::MissingValue);
}

// The argument is not brought into canonical form first, so "my notes" finds nothing although a
// project created with that name would be stored as "my-notes".
TEST(VeskConfigTest, ProjectByCanonicalNameIsExact) {
    const VeskConfig config(1, {project("Docs", "/a"), project("my-notes", "/b")}, {});
    ASSERT_TRUE(config.projectByCanonicalName("Docs").has_value());
    EXPECT_EQ(config.projectByCanonicalName("Docs")->root(), std::filesystem::path("/a"));
    EXPECT_FALSE(config.projectByCanonicalName("docs").has_value());
    EXPECT_FALSE(config.projectByCanonicalName("my notes").has_value());
}

}  // namespace
}  // namespace vesk::domain

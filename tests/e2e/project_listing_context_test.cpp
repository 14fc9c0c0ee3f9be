/*
 * Runs the vesk program against a small directory-local workspace and compares its output, mostly
 * to the letter, for the project and context commands. The fixture builds two projects with known
 * files in SetUp, so the expected counts, addresses and order follow from that layout. Each call
 * is a separate process, and what one command changes reaches the next through the configuration
 * and index files in the workspace's .vesk folder. Steps inside a test therefore depend on their
 * order, while each test starts from its own new home.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the block `project list` prints for one project, ending in a blank line so that blocks
// can simply be joined. A project outside the default search shows it twice, in the heading and in
// the scope line. The list leaves documents and index as "-"; the numbers come from `project
// show`.
std::string listing(const std::string& name, const fs::path& root, bool defaultSearch) {
    return name + " (vesk://" + name + "/)" + (defaultSearch ? "" : " [not in default search scope]") +
           "\n  Root:                 " + root.string() +
           "\n  Include:              **/*"
           "\n  Exclude:              -"
           "\n  Ignore-files:         yes"
           "\n  Default search scope: " + (defaultSearch ? "yes" : "no") +
           "\n  Documents:      -"
           "\n  Index:          -\n\n";
}

// A directory-local workspace with two registered, scanned projects: garden
// (default search) and archive (left out of it).
class ProjectListingE2e : public ::testing::Test {
protected:
    // Placed under the user's home so that the address "~/work/garden/beds" can be tested as well.
    fs::path workspace() const { return home.home() / "work"; }
    fs::path garden() const { return workspace() / "garden"; }
    fs::path archive() const { return workspace() / "archive"; }

    // Starts in the workspace unless told otherwise. The folder matters because it selects the
    // directory-local workspace and is the base for relative paths.
    RunResult vesk(const std::vector<std::string>& args, std::optional<fs::path> directory = std::nullopt) {
        return runVesk(home, args, {.workingDirectory = directory.value_or(workspace())});
    }

    // The files are written before the projects are added, because adding a project scans it and
    // the tests run no scan of their own.
    void SetUp() override {
        fs::create_directories(workspace());
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        // "beds" and "beds2" share their first letters, which shows whether a prefix stops at a
        // folder's end. The capital in "Zinnia.md" fixes the expected order.
        writeFile(garden() / "beds" / "tomato.md", "# Tomatoes\nStake the tomato plants early.\n");
        writeFile(garden() / "beds" / "Zinnia.md", "Zinnias like sun.\n");
        writeFile(garden() / "beds2" / "mint.md", "Mint spreads.\n");
        writeFile(garden() / "readme.txt", "Garden notebook.\n");
        // Stays pending, since no test here extracts it, and so separates the total number of
        // documents from those ready.
        writeFile(garden() / "scan.pdf", "%PDF-1.4 not really");
        writeFile(archive() / "old.txt", "Old tomato harvest log.\n");
        const RunResult added = vesk({"project", "add", "garden"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        // Leaves archive out of searches that name no project; a search reaches it with -p.
        const RunResult second = vesk({"project", "add", "archive", "--no-default-search"});
        ASSERT_EQ(second.exitCode, 0) << second.err;
    }

    E2eHome home;
};

TEST_F(ProjectListingE2e, ListShowsBothProjectsOrOnlyTheDefaultSearchOnes) {
    const RunResult all = vesk({"project", "list"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // The blocks come in the order the projects were added, which is not alphabetical.
    EXPECT_EQ(all.out, "Projects (2):\n\n" + listing("garden", garden(), true) + listing("archive", archive(), false));
    // `ls` must print exactly what `list` does.
    EXPECT_EQ(vesk({"project", "ls"}).out, all.out);

    const RunResult scoped = vesk({"project", "list", "--default-search"});
    EXPECT_EQ(scoped.exitCode, 0);
    EXPECT_EQ(scoped.out, "Projects (1):\n\n" + listing("garden", garden(), true));

    // With every project out of scope there is nothing to list.
    ASSERT_EQ(vesk({"project", "update", "garden", "--no-default-search"}).exitCode, 0);
    EXPECT_EQ(vesk({"project", "list", "--default-search"}).out,
              "No projects found. Run `vesk project add .` to create one.\n");
}

TEST_F(ProjectListingE2e, ShowPrintsStatisticsAndRefusesUnknownProjects) {
    // The space at the end is dropped but the capital stays, as the name in the error shows, so
    // "Garden " does not find garden.
    const RunResult shown = vesk({"project", "show", "Garden "});
    ASSERT_EQ(shown.exitCode, 1) << "names are canonicalised, not case-folded: " << shown.out;
    EXPECT_EQ(shown.err, "NOT_FOUND: Project not found: Garden\n");

    // This local result hides the fixture's method of the same name, which is why the path below
    // is read through this->garden().
    const RunResult garden = vesk({"project", "show", "garden"});
    ASSERT_EQ(garden.exitCode, 0) << garden.err;
    // The five documents are the two in beds, the one in beds2, readme.txt and scan.pdf. The PDF
    // is the pending one, so four are ready and the same four are in the lexical index. No
    // embeddings were made, so the other counts are 0.
    EXPECT_EQ(garden.out, "Project: garden\n"
                          "  Root:                 " + this->garden().string() + "\n"
                          "  Include:              **/*\n"
                          "  Exclude:              -\n"
                          "  Ignore-files:         yes\n"
                          "  Default search scope: yes\n"
                          "  Documents:      5 total, 4 ready, 1 pending, 0 failed\n"
                          "  Index:          4 lexical, 0 chunks, 0 embeddings, 0 vectors\n");

    const RunResult missing = vesk({"project", "show", "nursery"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "NOT_FOUND: Project not found: nursery\n");
    EXPECT_EQ(missing.out, "");
}

TEST_F(ProjectListingE2e, FilesSelectsByLiteralPrefixInEveryAddressForm) {
    // The order is by byte value: "Z" comes before "t", and "beds/" before "beds2" because a slash
    // sorts below the digit 2.
    const std::string beds = "vesk://garden/beds/Zinnia.md\nvesk://garden/beds/tomato.md\n";
    const std::string every = "vesk://garden/beds/Zinnia.md\nvesk://garden/beds/tomato.md\nvesk://garden/beds2/mint.md\n"
                              "vesk://garden/readme.txt\nvesk://garden/scan.pdf\n";
    struct Case {
        std::vector<std::string> args;
        fs::path directory;
        int exitCode;
        std::string out;
        std::string err;
    };
    // A project name, an address, an absolute path, a path from the working directory and one
    // starting with "~" all lead to the same files. "garden/beds" leaves out beds2, so the prefix
    // has to end where a folder name ends. A prefix without files succeeds with empty output,
    // while a trailing slash is accepted after a project's name but refused after a folder within
    // it.
    const std::vector<Case> cases = {
        {{"garden"}, workspace(), 0, every, ""},
        {{"garden/"}, workspace(), 0, every, ""},
        {{"vesk://garden/"}, workspace(), 0, every, ""},
        {{"garden/beds"}, workspace(), 0, beds, ""},
        {{"vesk://garden/readme.txt"}, workspace(), 0, "vesk://garden/readme.txt\n", ""},
        {{"garden\\beds"}, workspace(), 0, beds, ""},
        {{garden().string()}, workspace(), 0, every, ""},
        {{"beds"}, garden(), 0, beds, ""},
        {{"./beds2"}, garden(), 0, "vesk://garden/beds2/mint.md\n", ""},
        {{"~/work/garden/beds"}, archive(), 0, beds, ""},
        {{"garden/nothing-here"}, workspace(), 0, "", ""},
        {{"garden/beds/"}, workspace(), 2, "", "INVALID_REQUEST: Document path must identify a relative file\n"},
        {{"garden/a/../beds"}, workspace(), 2, "", "INVALID_REQUEST: Document path contains an invalid segment\n"},
        {{"  "}, workspace(), 2, "", "INVALID_REQUEST: Project files requires a path.\n"},
        {{"vesk://nursery/a"}, workspace(), 1, "", "NOT_FOUND: Project not found: nursery\n"},
        // Not the project's exact name, so it is a folder below the working directory.
        {{"Garden"}, workspace(), 1, "", "NOT_FOUND: No project contains path: Garden\n"},
        {{home.root().string()}, workspace(), 1, "", "NOT_FOUND: No project contains path: " + home.root().string() + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"project", "files"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = vesk(args, c.directory);
        // EXPECT lets the remaining addresses run after a mismatch, and the argument in the
        // message tells which one failed.
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_EQ(result.err, c.err) << c.args[0];
    }
}

TEST_F(ProjectListingE2e, IndexReadsBeforeAnyScanNameTheCommandThatFixesThem) {
    // A second workspace beside the fixture's, so deleting its index leaves garden and archive
    // alone.
    fs::create_directories(home.home() / "fresh");
    ASSERT_EQ(vesk({"init"}, home.home() / "fresh").exitCode, 0);
    std::filesystem::create_directories(home.home() / "fresh" / "empty");
    // Registration scans, so the index is created; remove it to see the refusal.
    ASSERT_EQ(vesk({"project", "add", "empty"}, home.home() / "fresh").exitCode, 0);
    // Zero documents is a normal answer while the index exists, which separates an empty project
    // from the missing index tested next.
    const RunResult zero = vesk({"project", "show", "empty"}, home.home() / "fresh");
    EXPECT_THAT(zero.out, HasSubstr("  Documents:      0 total, 0 ready, 0 pending, 0 failed\n"));
    // The registration in the configuration survives, so the errors below are about the index and
    // not about an unknown project.
    fs::remove(home.home() / "fresh" / ".vesk" / "local.sqlite");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"project", "show", "empty"}, std::vector<std::string>{"project", "files", "empty"}}) {
        // The second command is refused like the first, so a read does not quietly create a new
        // index that would then look empty.
        const RunResult result = vesk(args, home.home() / "fresh");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err,
                  "OPERATION_FAILED: The workspace index database is missing, corrupt, or incompatible.\n"
                  "Run `vesk sync`.\n");
    }
}

TEST_F(ProjectListingE2e, ContextsAreSetListedShownInSearchResultsAndRemoved) {
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    // The steps run in this order and build on each other; the later lists show what the earlier
    // ones set. "\\beds" is stored as "/beds". Text is kept as given: the greenhouse entry's two
    // leading spaces follow the indent of four, which makes six. The list keeps the order in which
    // contexts were set, not an alphabetical one.
    const std::vector<Step> steps = {
        {{"context", "list"}, "No contexts configured.\n"},
        {{"context", "set", "/", "Home garden notebook."}, "Context set:\n  <global> /\n    Home garden notebook.\n"},
        {{"context", "set", "-p", "garden", "\\beds", "Raised beds by the fence."},
         "Context set:\n  garden /beds\n    Raised beds by the fence.\n"},
        // A scope that no project holds is kept; it simply applies to nothing yet.
        {{"context", "set", "/greenhouse", "  Glass house, built 2024.  "},
         "Context set:\n  <global> /greenhouse\n      Glass house, built 2024.  \n"},
        {{"context", "set", "--project", "archive", "/", "Old seasons."}, "Context set:\n  archive /\n    Old seasons.\n"},
        {{"context", "ls"},
         "Configured Contexts\n  <global> /\n    Home garden notebook.\n  garden /beds\n    Raised beds by the fence.\n"
         "  <global> /greenhouse\n      Glass house, built 2024.  \n  archive /\n    Old seasons.\n"},
        {{"context", "list", "-p", "garden"}, "Configured Contexts\n  garden /beds\n    Raised beds by the fence.\n"},
    };
    for (const Step& step : steps) {
        const RunResult result = vesk(step.args);
        EXPECT_EQ(result.exitCode, 0) << step.args[1] << "\n" << result.err;
        EXPECT_EQ(result.out, step.out) << step.args[1];
    }

    // Global contexts come first, then the project's, each scope once.
    const RunResult found = vesk({"search", "lexical", "tomato", "-p", "garden", "-p", "archive", "-f", "json"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    // In a raw string \n stays a backslash and an n, which is how JSON writes a line break.
    // tomato.md lies in /beds and so gets the global text and the garden one, while old.txt gets
    // the global text and the one for archive's root.
    const std::string bedsContext = R"("context":"Home garden notebook.\n\nRaised beds by the fence.")";
    const std::string archiveContext = R"("context":"Home garden notebook.\n\nOld seasons.")";
    EXPECT_THAT(found.out, HasSubstr(R"("virtualPath":"vesk://garden/beds/tomato.md")"));
    EXPECT_THAT(found.out, HasSubstr(bedsContext));
    EXPECT_THAT(found.out, HasSubstr(archiveContext));
    // The plain output prints the context with real line breaks, unlike the JSON above.
    const RunResult text = vesk({"search", "lexical", "tomato"});
    EXPECT_THAT(text.out, HasSubstr("Context: Home garden notebook.\n\nRaised beds by the fence.\n"));

    // A global remove leaves the project context of the same path alone.
    EXPECT_EQ(vesk({"context", "remove", "/beds"}).out, "No context removed.\n");
    // The same path with the project named does match, and the removed text is printed back to the
    // user.
    const RunResult removed = vesk({"context", "remove", "-p", "garden", "/beds"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "Context removed:\n  garden /beds\n    Raised beds by the fence.\n");
    // Removing it a second time finds nothing, so the first call did take the entry out.
    EXPECT_EQ(vesk({"context", "remove", "-p", "garden", "/beds"}).out, "No context removed.\n");
    const RunResult after = vesk({"search", "lexical", "tomato", "-p", "garden"});
    // The global context for "/" still applies to the file, so only the narrower text disappears
    // from the result.
    EXPECT_THAT(after.out, HasSubstr("Context: Home garden notebook.\n"));
    EXPECT_THAT(after.out, Not(HasSubstr("Raised beds")));
    // Checked in the file as well, since the configuration is what later runs read.
    EXPECT_THAT(readFile(workspace() / ".vesk" / "local.yml"), Not(HasSubstr("Raised beds")));
}

TEST_F(ProjectListingE2e, ContextRefusalsSayWhatToChange) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string pathHint = "Use `/` or an absolute project path without a trailing slash.\n";
    // The case "/a/../b" also has blank text, yet the error is about the path, so the path is
    // checked first. A malformed request exits with 2, a well-formed one for an unknown project
    // with 1.
    const std::vector<Case> cases = {
        {{"context", "set", "/docs/", "x"}, 2,
         "INVALID_REQUEST: Invalid context path: /docs/ Context path must not end with '/'\n" + pathHint},
        {{"context", "set", "docs", "x"}, 2,
         "INVALID_REQUEST: Invalid context path: docs Context path must start with '/'\n" + pathHint},
        {{"context", "remove", "/a//b"}, 2,
         "INVALID_REQUEST: Invalid context path: /a//b Context path contains an invalid segment\n" + pathHint},
        {{"context", "set", "/a/../b", " "}, 2,
         "INVALID_REQUEST: Invalid context path: /a/../b Context path contains an invalid segment\n" + pathHint},
        {{"context", "set", "/docs", " \t"}, 2, "INVALID_REQUEST: Context text must not be blank.\nProvide context text.\n"},
        {{"context", "set", "-p", "nursery", "/", "x"}, 1,
         "NOT_FOUND: Project not found: nursery\nRun `vesk project list` to see configured projects.\n"},
        {{"context", "list", "-p", "???"}, 2,
         "INVALID_REQUEST: Invalid project name: ??? Project name is empty after canonicalization\n"
         "Run `vesk project list` to see configured projects.\n"},
    };
    // Taken before the refused commands and compared after them, so a refusal that still wrote
    // something would be noticed.
    const std::string before = readFile(workspace() / ".vesk" / "local.yml");
    for (const Case& c : cases) {
        const RunResult result = vesk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[2];
        EXPECT_EQ(result.err, c.err) << c.args[2];
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(readFile(workspace() / ".vesk" / "local.yml"), before);
    // Without a subcommand the usage shown is that of `vesk context`, not the root's.
    const RunResult bare = vesk({"context"});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_THAT(bare.err, HasSubstr("INVALID_REQUEST: Missing required subcommand.\nUsage: vesk context"));
}

// Reading and writing treat a broken configuration differently: list stops and leaves the file
// alone, while set starts over and keeps a copy.
TEST_F(ProjectListingE2e, AnInvalidConfigurationIsRefusedByListAndResetBySet) {
    const fs::path config = workspace() / ".vesk" / "local.yml";
    // The list is opened but not closed, so the file is not valid YAML.
    writeFile(config, "version: 1\nprojects: [\n");
    const RunResult list = vesk({"context", "list"});
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_THAT(list.err, HasSubstr("CONFIG_ERROR: Invalid Vesk configuration: "));
    // Refusing must not repair or rewrite the file, since the user may still want to mend it by
    // hand.
    EXPECT_EQ(readFile(config), "version: 1\nprojects: [\n");

    const RunResult set = vesk({"context", "set", "/", "Fresh start."});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, "Context set:\n  <global> /\n    Fresh start.\n");
    // A new process reads the file back, which shows that set left a valid configuration holding
    // just the new context.
    EXPECT_EQ(vesk({"context", "list"}).out, "Configured Contexts\n  <global> /\n    Fresh start.\n");
    bool backedUp = false;
    // Looks for "bak" anywhere in a file name beside the configuration, so the test doesn't depend
    // on the exact name of the backup.
    for (const auto& entry : fs::directory_iterator(config.parent_path())) {
        backedUp = backedUp || entry.path().filename().string().find("bak") != std::string::npos;
    }
    EXPECT_TRUE(backedUp);
}

}  // namespace
}  // namespace vesk::e2e

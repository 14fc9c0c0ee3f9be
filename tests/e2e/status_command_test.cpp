/*
 * Runs `vesk status` as a real process and compares its exit code, streams and report text with
 * what a missing, a filled and a corrupted index should give. The tests go through the fixture's
 * vesk(), which settles the working directory and hands over to runVesk. Order matters within a
 * test: `init` makes the workspace, `project add` also scans the files into the index, and status
 * then reports on that state. Paths and counts are compared literally, while sizes, dates and
 * other varying parts are matched by regular expression.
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
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture, and so a new home, for each test; no workspace or index carries
// over from one to the next.
class StatusCommandE2e : public ::testing::Test {
protected:
    fs::path workspace() const { return home.home() / "work"; }
    fs::path database() const { return workspace() / ".vesk" / "local.sqlite"; }

    // The options come by value so that the default directory can be filled in without touching
    // the caller's. The directory is created first because the process is started in it; one that
    // already exists is no error.
    RunResult vesk(const std::vector<std::string>& args, RunOptions options = {}) {
        if (!options.workingDirectory) options.workingDirectory = workspace();
        fs::create_directories(*options.workingDirectory);
        return runVesk(home, args, options);
    }

    E2eHome home;
};

// Only `init` has run, so the configuration exists while the index does not. Status must still
// exit with 0: a missing index is a finding to report, not a failure.
TEST_F(StatusCommandE2e, AFreshWorkspaceReportsWhatIsMissingAndHowToFixIt) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    const RunResult fresh = vesk({"status"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(fresh.err, "");
    const std::string local = (workspace() / ".vesk").string();
    EXPECT_THAT(fresh.out, HasSubstr("Vesk Status\n===========\n\nWorkspace\n---------\n"));
    EXPECT_THAT(fresh.out, HasSubstr("  Source:           directory_local\n  Config:           " + local + "/local.yml\n"));
    EXPECT_THAT(fresh.out, HasSubstr("Index\n-----\n  Status:           missing\n  Database:         " + local +
                                     "/local.sqlite (missing)\n  Compatible:       no\n"));
    EXPECT_THAT(fresh.out, HasSubstr("Projects\n--------\n  No projects configured\n"));
    EXPECT_THAT(fresh.out, HasSubstr("  ! Index database is missing. Run `vesk sync`.\n"
                                     "  ! No projects are configured. Run `vesk project add <root>`.\n"));
    EXPECT_THAT(fresh.out, HasSubstr("Tips\n----\n  * Add a project:        vesk project add <root>\n"
                                     "  * Refresh the index:    vesk sync\n"));
    EXPECT_FALSE(fs::exists(database())) << "status never creates the index";
}

// The commands start in a sibling of the workspace where `init` never ran, so no local
// configuration can be picked up and the flag, the variable or the default decides.
TEST_F(StatusCommandE2e, TheSelectionSourceFollowsHowTheWorkspaceWasChosen) {
    fs::create_directories(home.home() / "elsewhere");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> environment;
        std::string source;
    };
    const std::vector<Case> cases = {
        {{"status"}, {}, "default"},
        {{"-w", "docs", "status"}, {}, "flag"},
        {{"status"}, {{"VESK_DEFAULT_WORKSPACE", "papers"}}, "environment"},
    };
    // The cases share one home. The configuration is expected to be missing in each, so a status
    // run that created one would spoil the cases after it.
    for (const Case& c : cases) {
        const RunResult result = vesk(c.args, {.workingDirectory = home.home() / "elsewhere", .environment = c.environment});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("  Source:           " + c.source + "\n"));
        EXPECT_THAT(result.out, ContainsRegex("  Config:           [^\n]*\\.yml \\(missing\\)\n"));
    }
}

TEST_F(StatusCommandE2e, AScannedWorkspaceShowsStatisticsAndTheGapsLeft) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    writeFile(workspace() / "notes" / "a.md", "# Alpha\nwords\n");
    writeFile(workspace() / "notes" / "b.txt", "more words\n");
    // The content need not be a valid PDF, because the file is still waiting for extraction when
    // status runs.
    writeFile(workspace() / "notes" / "c.pdf", "%PDF-1.4 not really");
    ASSERT_EQ(vesk({"project", "add", "notes"}).exitCode, 0);

    const RunResult scanned = vesk({"status"});
    ASSERT_EQ(scanned.exitCode, 0) << scanned.err;
    EXPECT_THAT(scanned.out, HasSubstr("  Status:           ready\n"));
    EXPECT_THAT(scanned.out, ContainsRegex("  Size:             [0-9.]+ KB\n  Compatible:       yes\n"));
    // The Markdown and text files are ready straight after the scan and the PDF is pending, hence
    // 3 = 2 + 1 + 0. Only the two ready ones have full text, and nothing has been chunked or
    // embedded yet.
    EXPECT_THAT(scanned.out, HasSubstr("  Configured:       1\n"
                                       "  Documents:        3 total, 2 ready, 1 pending, 0 failed\n"
                                       "  Index:            2 lexical, 0 chunks, 0 embeddings, 0 vectors\n\n"
                                       "  notes                vesk://notes/\n"
                                       "    Root:           " + (workspace() / "notes").string() + "\n"
                                       "    Default search scope: yes\n"
                                       "    Documents:      3 total, 2 ready, 1 pending, 0 failed\n"));
    EXPECT_THAT(scanned.out, ContainsRegex("    Last updated:   [0-9]{4}-"));
    EXPECT_THAT(scanned.out, HasSubstr("  ! Project `notes` has 1 pending extraction document(s). Run `vesk sync`.\n"
                                       "  ! Project `notes` has ready documents but no chunks. Run `vesk sync`.\n"));
    EXPECT_THAT(scanned.out, HasSubstr("  * Process pending docs: vesk sync\n"));
    // The general refresh tip gives way to the one for pending documents; it does appear when the
    // index is missing or unusable.
    EXPECT_THAT(scanned.out, Not(HasSubstr("Refresh the index")));
}

TEST_F(StatusCommandE2e, ABrokenWorkspaceIsReportedNotRepaired) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    writeFile(workspace() / "notes" / "a.md", "words\n");
    ASSERT_EQ(vesk({"project", "add", "notes"}).exitCode, 0);
    // Replaces the index that `project add` built with 20 bytes of plain text, which is the size
    // the report must show below.
    writeFile(database(), "this is not an index");

    const RunResult broken = vesk({"status"});
    ASSERT_EQ(broken.exitCode, 0) << broken.err;
    EXPECT_THAT(broken.out, HasSubstr("  Status:           incompatible\n"));
    EXPECT_THAT(broken.out, HasSubstr("  Size:             20 B\n  Compatible:       no\n"));
    EXPECT_THAT(broken.out, HasSubstr("    Stats:          unknown (index database unavailable)\n"));
    EXPECT_THAT(broken.out, ContainsRegex("  ! The workspace index database is missing, corrupt, or incompatible\\.[^\n]* "
                                          "Run `vesk sync`\\.\n"));
    EXPECT_THAT(broken.out, HasSubstr("  * Refresh the index:    vesk sync\n"));
    // Unchanged content shows that status neither rebuilt nor emptied the file.
    EXPECT_EQ(readFile(database()), "this is not an index");

    // Nothing has been pulled into this data home, so every artifact is missing.
    EXPECT_THAT(broken.out, ContainsRegex("Managed Artifacts\n-----------------\n  [^\n]+: +missing \\("));
    EXPECT_THAT(broken.out, ContainsRegex("  ! [1-9][0-9]* managed artifact\\(s\\) are missing. Run `vesk system pull`.\n"));
    EXPECT_THAT(broken.out, HasSubstr("  * Install artifacts:    vesk system pull\n"));

    // This step comes last because it overwrites the configuration that registers the project.
    // Unlike a broken index, an unusable configuration ends the command with 1 and no report.
    writeFile(workspace() / ".vesk" / "local.yml", "version: 2\n");
    const RunResult invalid = vesk({"status"});
    EXPECT_EQ(invalid.exitCode, 1);
    EXPECT_THAT(invalid.err, HasSubstr("CONFIG_ERROR: "));
    EXPECT_EQ(invalid.out, "");
}

// A wrong command line exits with 2, apart from the 1 of a configuration error, and needs no
// initialised workspace.
TEST_F(StatusCommandE2e, HasNoFormatOption) {
    const RunResult json = vesk({"status", "--format", "json"});
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_THAT(json.err, HasSubstr("INVALID_REQUEST: "));
    EXPECT_THAT(json.err, HasSubstr("Usage: vesk status"));
}

}  // namespace
}  // namespace vesk::e2e

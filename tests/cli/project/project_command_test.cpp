/*
 * Runs project add, update, rename and remove through the command runner, with the harness h
 * supplying folders, stored configuration, index and write lock. A test usually writes files, may
 * preset h.store.stored, runs a command line, then compares exit code, both output streams, saved
 * configuration, indexed virtual paths and lock owners. GoogleTest builds a new fixture for each
 * test, so nothing carries over between tests. Inside one test the save count, owner list and
 * index contents pile up from run to run, so the order of the runs matters.
 */
#include "vesk/cli/project/project_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/project/project_command_harness.hpp"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using app::OperationReport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected as the very start of stderr once a save has gone through, ahead of the scan's progress
// and of a scan failure.
constexpr const char* kSaved = "Project configuration was saved; the YAML change is preserved.\n";
// Has no newline of its own, so the comparison adds one. It is expected after the add below, while
// the update, rename and remove outputs checked here end at the Scan line.
constexpr const char* kNext = "Next: run `vesk sync` to complete indexing for hybrid search.";

class ProjectCommandTest : public ::testing::Test {
protected:
    // Needs a stored configuration: call it only after the test has preset one or a command has
    // saved one.
    const domain::VeskConfig& saved() const { return *h.store.stored; }
    // Keeps the order of the configuration, so an ElementsAre on the result checks the position of
    // the projects as well as their names.
    std::vector<std::string> savedNames() const {
        std::vector<std::string> names;
        for (const auto& project : saved().projects()) names.push_back(project.name().value());
        return names;
    }

    testing::ProjectCommandHarness h;
};

// The project "other" is configured but not yet indexed, so its x.txt shows up in the counts only
// if add scans the whole workspace. The two text files become ready and the PDF stays pending,
// which gives 2 ready, 1 pending and upserted=3.
TEST_F(ProjectCommandTest, AddRegistersTheFolderScansItAndReportsWorkspaceTotals) {
    h.folders.write("My Notes/a.md", "# A");
    h.folders.write("My Notes/b.pdf", "%PDF-1");
    h.folders.write("other/x.txt", "x");
    h.store.stored = domain::VeskConfig(1, {h.project("other", h.folders / "other")}, {});

    const testing::CommandRun run =
        h.run({"project", "add", (h.folders / "My Notes").string() + "/./", "--include", "**/*.md", "--include",
               "*.pdf", "--exclude", "drafts\\*", "--no-default-search", "--no-ignore-files"});

    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, std::string("Added project: My-Notes\nScan: 2 ready, 1 pending, 0 failed\n") + kNext + "\n");
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check; progress lines may follow.
    EXPECT_EQ(run.err.rfind(kSaved, 0), 0u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Scanning project My-Notes"));
    // A new project goes to the end of the list. Its name comes from the folder, with the space of
    // "My Notes" turned into a hyphen, and the two trailing flags are false because both --no-
    // options were given.
    EXPECT_EQ(saved().projects().back(),
              domain::ProjectConfig(domain::ProjectName("My-Notes"), h.folders / "My Notes", {"**/*.md", "*.pdf"},
                                    {"drafts/*"}, false, false));
    EXPECT_THAT(h.index.virtualPaths(),
                ElementsAre("vesk://My-Notes/a.md", "vesk://My-Notes/b.pdf", "vesk://other/x.txt"));
    const auto* report = dynamic_cast<const OperationReport*>(run.result.get());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->action(), "project.add");
    // Joining name and value into one string lets a single matcher check the counts together with
    // their order.
    std::vector<std::string> countNames;
    for (const auto& [name, value] : report->counts()) countNames.push_back(name + "=" + std::to_string(value));
    EXPECT_THAT(countNames, ElementsAre("upserted=3", "metadataUpdated=0", "unchanged=0", "removed=0", "ready=2",
                                        "pending=1", "failed=0"));
    EXPECT_THAT(h.lock.owners, ElementsAre("vesk project add"));
    EXPECT_FALSE(h.lock.held);
}

TEST_F(ProjectCommandTest, AddRefusesBadInputBeforeTakingTheLock) {
    h.folders.write("file.txt", "not a folder");
    // This folder exists and can be read, so its case gets past the directory check and fails on
    // the name, which has nothing left once canonicalized.
    h.folders.folder("----");
    // Each row breaks one rule: blank root, root that is a file, missing root, two roots that
    // yield no name, blank include glob and malformed exclude glob.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"project", "add", "  "}, "INVALID_REQUEST: Project root must not be blank.\n"},
        {{"project", "add", (h.folders / "file.txt").string()},
         "INVALID_REQUEST: Project root is not a readable directory: " + (h.folders / "file.txt").string() + "\n"},
        {{"project", "add", (h.folders / "missing").string()},
         "INVALID_REQUEST: Project root is not a readable directory: " + (h.folders / "missing").string() + "\n"},
        {{"project", "add", (h.folders / "----").string()},
         "INVALID_REQUEST: Project name is empty after canonicalization\n"},
        {{"project", "add", "/"}, "INVALID_REQUEST: Project name is empty after canonicalization\n"},
        {{"project", "add", h.folders.root().string(), "--include", " "},
         "INVALID_REQUEST: Project include glob must not be empty\n"},
        {{"project", "add", h.folders.root().string(), "--exclude", "[a"},
         "INVALID_REQUEST: Invalid project exclude glob: [a\n"},
    };
    for (const auto& c : cases) {
        const testing::CommandRun run = h.run(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[2];
        EXPECT_EQ(run.err, c.error) << c.args[2];
        EXPECT_EQ(run.out, "");
    }
    // Shared by all the rows above: validation ends the run before the lock is requested, so
    // neither an owner nor a save is recorded.
    EXPECT_THAT(h.lock.owners, IsEmpty());
    EXPECT_EQ(h.store.saves, 0);

    // With a name, a file-system root is acceptable as far as naming goes.
    h.folders.write("named/x.txt", "x");
    // An explicit name is canonicalized like a folder name, so "a b" is saved as "a-b".
    EXPECT_EQ(h.run({"project", "add", (h.folders / "named").string(), "--name", "a b"}).exitCode, 0);
    EXPECT_THAT(savedNames(), ElementsAre("a-b"));
}

TEST_F(ProjectCommandTest, RefusesDuplicateNamesWithTheHintOnlyForAdd) {
    h.folders.write("docs/a.txt", "a");
    h.folders.write("more/b.txt", "b");
    ASSERT_EQ(h.run({"project", "add", (h.folders / "docs").string()}).exitCode, 0);
    ASSERT_EQ(h.run({"project", "add", (h.folders / "more").string()}).exitCode, 0);

    // The clash is on the name taken from the folder, not on the folder itself: further down the
    // same root is accepted under the name docs2.
    const testing::CommandRun again = h.run({"project", "add", (h.folders / "docs").string()});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.err, "INVALID_REQUEST: Duplicate project: docs\nRun again with `--name <different-name>`.\n");

    // Rename meets the same duplicate error but has no --name option to suggest, so the hint line
    // must be absent.
    const testing::CommandRun rename = h.run({"project", "rename", "more", "docs"});
    EXPECT_EQ(rename.exitCode, 2);
    EXPECT_EQ(rename.err, "INVALID_REQUEST: Duplicate project: docs\n");

    EXPECT_EQ(h.run({"project", "add", (h.folders / "docs").string(), "--name", "docs2"}).exitCode, 0);
    // Two projects may share a root; a.txt is then indexed once under each of them.
    EXPECT_THAT(h.index.virtualPaths(),
                ElementsAre("vesk://docs/a.txt", "vesk://docs2/a.txt", "vesk://more/b.txt"));
    // Two first adds plus docs2 make three saves; the refused add and rename wrote nothing.
    EXPECT_EQ(h.store.saves, 3);
    EXPECT_FALSE(h.lock.held);
}

TEST_F(ProjectCommandTest, UpdateSetsTheSearchFlagOfEachNamedProjectOnce) {
    h.store.stored = domain::VeskConfig(
        1, {h.project("a", h.folders.folder("a")), h.project("b", h.folders.folder("b")), h.project("c", h.folders.folder("c"))},
        {});

    // Naming b twice must not repeat it: the report lists names in order of first mention, "b, a",
    // while the saved configuration keeps its own order a, b, c.
    const testing::CommandRun run = h.run({"project", "update", "b", "a", "b", "--no-default-search"});

    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Updated projects: b, a\nScan: 0 ready, 0 pending, 0 failed\n");
    EXPECT_EQ(saved().projects(), (std::vector<domain::ProjectConfig>{h.project("a", h.folders / "a", false),
                                                                       h.project("b", h.folders / "b", false),
                                                                       h.project("c", h.folders / "c", true)}));

    // One unknown name fails the whole update. The save count stays at 1, so the valid name "a" is
    // not changed on its own. The exit code is 1 for something not found, against 2 for a bad
    // request.
    const testing::CommandRun missing = h.run({"project", "update", "a", "nope", "--default-search"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "NOT_FOUND: Project not found: nope\n");
    EXPECT_EQ(h.store.saves, 1);

    const testing::CommandRun noFlag = h.run({"project", "update", "a"});
    EXPECT_EQ(noFlag.exitCode, 2);
    EXPECT_THAT(noFlag.err, HasSubstr("default-search"));
    const testing::CommandRun emptyName = h.run({"project", "update", "--default-search", "!!"});
    EXPECT_EQ(emptyName.exitCode, 2);
    EXPECT_THAT(emptyName.err, HasSubstr("Project name is empty after canonicalization"));
    // Four updates ran but only two asked for the lock. The missing flag and the empty name are
    // caught before it, whereas the unknown project is found after it.
    EXPECT_THAT(h.lock.owners, ElementsAre("vesk project update", "vesk project update"));
}

TEST_F(ProjectCommandTest, RenameAndRemoveCarryTheProjectsContextsAlong) {
    h.folders.write("notes/n.md", "n");
    h.store.stored = domain::VeskConfig(
        1, {h.project("notes", h.folders / "notes"), h.project("other", h.folders.folder("other"))},
        {domain::ContextConfig(std::nullopt, "/", "global"),
         domain::ContextConfig(domain::ProjectName("notes"), "/daily", "journal"),
         domain::ContextConfig(domain::ProjectName("other"), "/", "other text")});
    // Changes no setting; it is run for its scan, which indexes n.md under the old name so that
    // the rename has an entry to replace.
    ASSERT_EQ(h.run({"project", "update", "notes", "--default-search"}).exitCode, 0);

    const testing::CommandRun renamed = h.run({"project", "rename", "notes", "journal"});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "Renamed project: notes -> journal\nVirtual paths: vesk://notes/ -> vesk://journal/\n"
                           "Scan: 1 ready, 0 pending, 0 failed\n");
    EXPECT_THAT(savedNames(), ElementsAre("journal", "other"));
    // Only the project of the "/daily" context changes. Its text was "journal" from the start and
    // merely happens to equal the new name.
    EXPECT_EQ(saved().context(), (std::vector<domain::ContextConfig>{
                                     domain::ContextConfig(std::nullopt, "/", "global"),
                                     domain::ContextConfig(domain::ProjectName("journal"), "/daily", "journal"),
                                     domain::ContextConfig(domain::ProjectName("other"), "/", "other text")}));
    EXPECT_THAT(h.index.virtualPaths(), ElementsAre("vesk://journal/n.md"));
    EXPECT_EQ(dynamic_cast<const OperationReport*>(renamed.result.get())->counts().get("removed"), 1);

    const testing::CommandRun removed = h.run({"project", "remove", "journal"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed project: journal\nScan: 0 ready, 0 pending, 0 failed\n");
    EXPECT_THAT(savedNames(), ElementsAre("other"));
    // Removing a project drops the contexts tied to it and leaves the global one and those of
    // other projects.
    EXPECT_EQ(saved().context(), (std::vector<domain::ContextConfig>{
                                     domain::ContextConfig(std::nullopt, "/", "global"),
                                     domain::ContextConfig(domain::ProjectName("other"), "/", "other text")}));
    EXPECT_THAT(h.index.virtualPaths(), IsEmpty());

    const testing::CommandRun gone = h.run({"project", "remove", "journal"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, "NOT_FOUND: Project not found: journal\n");
    // The second remove is listed too, because the lock is taken before the project is looked up.
    EXPECT_THAT(h.lock.owners, ElementsAre("vesk project update", "vesk project rename", "vesk project remove",
                                           "vesk project remove"));
    EXPECT_FALSE(h.lock.held);
}

TEST_F(ProjectCommandTest, AFailingScanKeepsTheSavedChangeAndSaysSo) {
    h.folders.write("docs/a.txt", "a");
    // The scan can break at either end, when the index is opened or when the totals are read; both
    // must leave the new project saved.
    const struct {
        const char* label;
        bool failOpen;
    } cases[] = {{"index cannot be opened", true}, {"statistics unreadable", false}};
    for (const auto& c : cases) {
        const app::AppException failure(app::AppError::Code::OPERATION_FAILED, std::string("Broken: ") + c.label,
                                        "Run `vesk sync`.");
        // The harness is shared by both rounds, so the failure set in the previous round has to be
        // cleared first.
        h.index.failOpen.reset();
        h.index.failStats.reset();
        (c.failOpen ? h.index.failOpen : h.index.failStats) = failure;
        // Without this the second round would find "docs" already saved and stop at the duplicate
        // name, before reaching the scan.
        h.store.stored.reset();

        const testing::CommandRun run = h.run({"project", "add", (h.folders / "docs").string()});

        EXPECT_EQ(run.exitCode, 1) << c.label;
        EXPECT_EQ(run.out, "") << c.label;
        EXPECT_EQ(run.err.rfind(kSaved, 0), 0u) << c.label;
        // The advice about the saved configuration follows the message directly, so the failure's
        // own hint does not appear between them.
        EXPECT_THAT(run.err, HasSubstr(std::string("OPERATION_FAILED: Broken: ") + c.label +
                                       "\nProject configuration was saved. Fix the reported problem, then run `vesk sync`.\n"))
            << c.label;
        EXPECT_THAT(savedNames(), ElementsAre("docs")) << c.label;
        EXPECT_FALSE(h.lock.held) << c.label;
    }
}

TEST_F(ProjectCommandTest, AnotherWriterOrAFailedSaveChangesNothing) {
    h.folders.write("docs/a.txt", "a");
    h.lock.refuse = true;
    const testing::CommandRun locked = h.run({"project", "add", (h.folders / "docs").string()});
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_EQ(locked.err, "WRITE_LOCKED: Workspace is locked by vesk sync.\nWait for it to finish, then retry.\n");

    h.lock.refuse = false;
    // The lock is granted this time, so the run gets as far as the save and fails there with the
    // error's own message and hint.
    h.store.failSave = app::AppException(app::AppError::Code::CONFIG_ERROR, "Could not save.", "Check the disk.");
    const testing::CommandRun unsaved = h.run({"project", "add", (h.folders / "docs").string()});
    EXPECT_EQ(unsaved.exitCode, 1);
    EXPECT_EQ(unsaved.err, "CONFIG_ERROR: Could not save.\nCheck the disk.\n");

    EXPECT_EQ(h.store.saves, 0);
    // The save comes before the scan, so a failed save, like a refused lock, must leave the index
    // untouched.
    EXPECT_THAT(h.index.calls, IsEmpty());
    EXPECT_FALSE(h.lock.held);
}

}  // namespace
}  // namespace vesk::cli

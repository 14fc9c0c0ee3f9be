#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kSaved = "Project configuration was saved; the YAML change is preserved.\n";
constexpr const char* kNext = "Next: run `vesk sync` to complete indexing for hybrid search.\n";

// "project/path status title" of every indexed document, read straight from the database.
std::vector<std::string> indexedDocuments(const fs::path& database) {
    std::vector<std::string> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return {"<cannot open " + database.string() + ">"};
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT project_name || '/' || path || ' ' || extraction_status || ' ' || title "
                       "FROM documents ORDER BY project_name, path",
                       -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
}

class ProjectRegistrationTest : public ::testing::Test {
protected:
    fs::path workspace() const { return home.home() / "work"; }
    fs::path localDatabase() const { return workspace() / ".vesk" / "local.sqlite"; }
    fs::path localConfig() const { return workspace() / ".vesk" / "local.yml"; }

    RunResult vesk(const std::vector<std::string>& args, std::optional<fs::path> directory = std::nullopt) {
        RunOptions options;
        options.workingDirectory = directory.value_or(workspace());
        fs::create_directories(*options.workingDirectory);
        return runVesk(home, args, options);
    }

    E2eHome home;
};

TEST_F(ProjectRegistrationTest, TheIndexFollowsTheFolderThroughEveryEdit) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    const fs::path notes = workspace() / "notes";
    writeFile(notes / "a.md", "# Alpha\nfirst words\n");
    writeFile(notes / "sub" / "b.txt", "beta words");
    writeFile(notes / "c.pdf", "%PDF-1.4 not really");
    writeFile(notes / ".gitignore", "*.log\n");
    writeFile(notes / "debug.log", "ignored");
    writeFile(notes / "node_modules" / "dep.txt", "skipped");

    const RunResult added = vesk({"project", "add", "notes"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, std::string("Added project: notes\nScan: 3 ready, 1 pending, 0 failed\n") + kNext);
    EXPECT_THAT(added.err, StartsWith(kSaved));
    EXPECT_THAT(added.err, HasSubstr("Preparing index"));
    EXPECT_THAT(readFile(localConfig()), HasSubstr("root: ./notes"));
    EXPECT_THAT(indexedDocuments(localDatabase()),
                ElementsAre("notes/.gitignore ready ", "notes/a.md ready Alpha", "notes/c.pdf pending c",
                            "notes/sub/b.txt ready b"));

    writeFile(notes / "a.md", "# Alpha again\nchanged words, longer now\n");
    writeFile(notes / "new.txt", "gamma");
    fs::remove(notes / "sub" / "b.txt");
    const RunResult updated = vesk({"project", "update", "notes", "--no-default-search"});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(updated.out, "Updated projects: notes\nScan: 3 ready, 1 pending, 0 failed\n");
    EXPECT_THAT(indexedDocuments(localDatabase()),
                ElementsAre("notes/.gitignore ready ", "notes/a.md ready Alpha again",
                            "notes/c.pdf pending c", "notes/new.txt ready new"));

    const RunResult rescanned = vesk({"system", "scan"});
    ASSERT_EQ(rescanned.exitCode, 0) << rescanned.err;
    EXPECT_THAT(rescanned.out,
                MatchesRegex("Scanned 4 document\\(s\\): 3 ready, 1 pending, 0 failed in [0-9.]+m?s\\.\n"));
    EXPECT_THAT(rescanned.err, HasSubstr("Clearing index"));
    EXPECT_EQ(indexedDocuments(localDatabase()).size(), 4u);

    const RunResult renamed = vesk({"project", "rename", "notes", "journal"});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "Renamed project: notes -> journal\nVirtual paths: vesk://notes/ -> vesk://journal/\n"
                           "Scan: 3 ready, 1 pending, 0 failed\n");
    EXPECT_THAT(indexedDocuments(localDatabase()),
                ElementsAre("journal/.gitignore ready ", "journal/a.md ready Alpha again",
                            "journal/c.pdf pending c", "journal/new.txt ready new"));
    const RunResult found = vesk({"search", "lexical", "changed", "-p", "journal", "--format", "paths"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_EQ(found.out, "vesk://journal/a.md\n");

    const RunResult removed = vesk({"project", "remove", "journal"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed project: journal\nScan: 0 ready, 0 pending, 0 failed\n");
    EXPECT_THAT(indexedDocuments(localDatabase()), IsEmpty());
    EXPECT_THAT(readFile(localConfig()), HasSubstr("projects: []"));
}

TEST_F(ProjectRegistrationTest, RootsResolveFromTheWorkingDirectoryAndTheHome) {
    writeFile(home.home() / "My Notes" / "n.md", "note");
    writeFile(home.home() / "docs" / "d.md", "doc");

    const RunResult dot = vesk({"project", "add", "."}, home.home() / "My Notes");
    ASSERT_EQ(dot.exitCode, 0) << dot.err;
    EXPECT_EQ(dot.out, std::string("Added project: My-Notes\nScan: 1 ready, 0 pending, 0 failed\n") + kNext);

    const RunResult tilde = vesk({"project", "add", "~/docs"});
    ASSERT_EQ(tilde.exitCode, 0) << tilde.err;
    EXPECT_EQ(tilde.out, std::string("Added project: docs\nScan: 2 ready, 0 pending, 0 failed\n") + kNext);
    const std::string config = readFile(home.configHome() / "vesk" / "main.yml");
    EXPECT_THAT(config, HasSubstr("root: " + (home.home() / "docs").string() + "\n"));
    EXPECT_THAT(config, HasSubstr("root: " + (home.home() / "My Notes").string() + "\n"));

    const RunResult twice = vesk({"project", "add", "~/docs"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_EQ(twice.err, "INVALID_REQUEST: Duplicate project: docs\nRun again with `--name <different-name>`.\n");

    const RunResult file = vesk({"project", "add", "~/docs/d.md"});
    EXPECT_EQ(file.exitCode, 2);
    EXPECT_EQ(file.err, "INVALID_REQUEST: Project root is not a readable directory: " +
                            (home.home() / "docs" / "d.md").string() + "\n");
}

TEST_F(ProjectRegistrationTest, DirectoryLocalWorkspacesKeepTheirProjectsInside) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    const std::string before = readFile(localConfig());
    writeFile(home.home() / "outside" / "o.txt", "o");
    writeFile(workspace() / "w.txt", "w");

    const RunResult outside = vesk({"project", "add", (home.home() / "outside").string()});
    EXPECT_EQ(outside.exitCode, 2);
    EXPECT_EQ(outside.err, "INVALID_REQUEST: Directory-local project root must stay within the workspace: " +
                               (home.home() / "outside").string() +
                               "\nChoose the workspace directory or one of its descendants.\n");
    EXPECT_EQ(readFile(localConfig()), before);

    const RunResult itself = vesk({"project", "add", ".", "--name", "work"});
    ASSERT_EQ(itself.exitCode, 0) << itself.err;
    EXPECT_THAT(readFile(localConfig()), HasSubstr("root: .\n"));
    EXPECT_THAT(indexedDocuments(localDatabase()), ElementsAre("work/w.txt ready w"));
}

TEST_F(ProjectRegistrationTest, AnInvalidConfigurationIsBackedUpAndReplaced) {
    writeFile(home.configHome() / "vesk" / "main.yml", "projects: {broken\n");
    writeFile(workspace() / "fresh" / "f.txt", "f");

    const RunResult added = vesk({"project", "add", "fresh"});

    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_THAT(readFile(home.configHome() / "vesk" / "main.yml"), HasSubstr("- name: fresh\n"));
    std::vector<std::string> backups;
    for (const std::string& file : listFiles(home.configHome() / "vesk")) {
        if (file != "main.yml") backups.push_back(file);
    }
    ASSERT_EQ(backups.size(), 1u) << ::testing::PrintToString(listFiles(home.configHome() / "vesk"));
    EXPECT_EQ(readFile(home.configHome() / "vesk" / backups[0]), "projects: {broken\n");
}

TEST_F(ProjectRegistrationTest, AScanThatCannotOpenTheIndexKeepsTheSavedConfiguration) {
    writeFile(workspace() / "docs" / "a.txt", "a");
    // A folder where the database file belongs cannot be opened, created or replaced.
    writeFile(home.stateHome() / "vesk" / "main.sqlite" / "blocker", "x");

    const RunResult added = vesk({"project", "add", "docs"});

    EXPECT_EQ(added.exitCode, 1);
    EXPECT_EQ(added.out, "");
    EXPECT_THAT(added.err, StartsWith(kSaved));
    EXPECT_THAT(added.err, HasSubstr("OPERATION_FAILED: "));
    EXPECT_THAT(added.err,
                HasSubstr("\nProject configuration was saved. Fix the reported problem, then run `vesk sync`.\n"));
    EXPECT_THAT(readFile(home.configHome() / "vesk" / "main.yml"), HasSubstr("- name: docs\n"));

    // The lock was released: the next writer gets as far as the same index problem.
    const RunResult again = vesk({"project", "update", "docs", "--default-search"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("Project configuration was saved. Fix the reported problem"));
}

TEST_F(ProjectRegistrationTest, AnotherWriterHoldingTheLockStopsEveryEditAtOnce) {
    writeFile(workspace() / "docs" / "a.txt", "a");
    ASSERT_EQ(vesk({"project", "add", "docs"}).exitCode, 0);
    const std::string before = readFile(home.configHome() / "vesk" / "main.yml");
    infra::FileWriteLock lock;
    const auto token = lock.acquire(home.stateHome() / "vesk" / "locks" / "main.lock", "vesk sync");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"project", "remove", "docs"}, {"project", "rename", "docs", "d"},
          {"project", "update", "docs", "--no-default-search"}, {"system", "scan"}}) {
        const RunResult refused = vesk(args);
        EXPECT_EQ(refused.exitCode, 1) << args[1];
        EXPECT_THAT(refused.err, StartsWith("WRITE_LOCKED: ")) << args[1];
        EXPECT_THAT(refused.err, HasSubstr("vesk sync")) << args[1];
        EXPECT_EQ(refused.out, "") << args[1];
    }
    EXPECT_EQ(readFile(home.configHome() / "vesk" / "main.yml"), before);
    token->close();
    EXPECT_EQ(vesk({"project", "remove", "docs"}).exitCode, 0);
}

}  // namespace
}  // namespace vesk::e2e

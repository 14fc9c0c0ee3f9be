// Inputs a careless or hostile local user can hand the vesk binary: queries
// that would keep the index busy for minutes, trees deep enough to exhaust
// memory or descriptors, file names that are not UTF-8 or hold backslashes,
// damaged databases, links where Vesk keeps its own files, escape sequences
// inside documents, an invalid configuration. Each through the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Zero times gives an empty string. The result grows linearly, so repeated("word ", 300) is 1,500
// characters.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Runs one statement script on the database; returns the first column of the
// first row, or "error: " + message.
std::string sql(const fs::path& database, const std::string& script) {
    sqlite3* handle = nullptr;
    std::string answer;
    // Without SQLITE_OPEN_CREATE a missing database is an error here, not a new empty file that
    // would then pass for Vesk's own.
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        answer = std::string("error: ") + sqlite3_errmsg(handle);
    } else {
        sqlite3_stmt* statement = nullptr;
        const char* rest = script.c_str();
        // Each prepare moves `rest` past the statement it compiled, so a script runs statement by
        // statement. The first one that yields text or an error ends the loop, and those after it
        // do not run.
        while (*rest != '\0' && answer.empty()) {
            if (sqlite3_prepare_v2(handle, rest, -1, &statement, &rest) != SQLITE_OK) {
                answer = std::string("error: ") + sqlite3_errmsg(handle);
                break;
            }
            // Trailing blanks or a comment compile to no statement at all, which is the normal end
            // of a script.
            if (statement == nullptr) break;
            // One step completes a statement that returns no rows, such as DROP TABLE, and fetches
            // the first row of a SELECT.
            const int rc = sqlite3_step(statement);
            // A NULL in the first column leaves the answer empty, just as a statement without rows
            // does. An empty answer therefore means "no error and no text".
            if (rc == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
                answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                answer = std::string("error: ") + sqlite3_errmsg(handle);
            }
            // Must come before the close: sqlite3_close refuses to close a connection that still
            // has unfinalized statements.
            sqlite3_finalize(statement);
        }
    }
    // Runs after a failed open too, as SQLite usually hands out a handle even then, and closing a
    // null one does nothing.
    sqlite3_close(handle);
    return answer;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home. Within a
// test all runs share that home, and a later command sees the index and configuration an earlier
// one left.
class HostileInputTest : public ::testing::Test {
protected:
    RunResult vesk(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runVesk(home, args, options);
    }
    fs::path docs() const { return home.home() / "docs"; }
    fs::path database() const { return home.stateHome() / "vesk" / "main.sqlite"; }
    fs::path config() const { return home.configHome() / "vesk" / "main.yml"; }
    // Returns void because the ASSERT macros need it. A failed assertion ends this helper, not the
    // test that called it.
    void addDocs() {
        const RunResult added = vesk({"project", "add", docs().string()});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    E2eHome home;
};

TEST_F(HostileInputTest, QueriesTheIndexCannotAnswerQuicklyAreRefusedAsInvalid) {
    writeFile(docs() / "a.txt", "word keep drop");
    addDocs();
    // The long query that must still work: 832 characters and 140 words, below both the
    // 4,096-character and the 256-word limit.
    const std::string paragraph =
        "The quick brown fox jumps over the lazy dog while the committee reviews the annual report, "
        "checking every figure twice before the meeting ends and the minutes are sent to all members. " +
        repeated("Further details follow in the appendix of the report. ", 12);
    struct Case {
        const char* name;
        std::string query;
        int exitCode;
        std::string err;
    };
    const std::string hint = "\nUse words, quoted phrases, and optional `-` exclusions.\n";
    // The refused queries are sized to hit a chosen limit. 300 words are only 1,500 characters, so
    // the word limit must answer; "keep" with 65 exclusions is 394 characters and 66 words, so
    // only the limit of 64 exclusions is passed.
    const Case cases[] = {
        {"20,000 repeated words", repeated("word ", 20000), 2,
         "INVALID_REQUEST: Invalid lexical query: Lexical query must not be longer than 4096 characters" + hint},
        {"30,000 CJK characters", repeated("\u6f22", 30000), 2,
         "INVALID_REQUEST: Invalid lexical query: Lexical query must not be longer than 4096 characters" + hint},
        {"300 repeated words", repeated("word ", 300), 2,
         "INVALID_REQUEST: Invalid lexical query: Lexical query must not have more than 256 words and phrases" + hint},
        {"65 exclusions", "keep" + repeated(" -drop", 65), 2,
         "INVALID_REQUEST: Invalid lexical query: Lexical query must not have more than 64 exclusions" + hint},
        {"a pasted paragraph", paragraph, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult search = vesk({"search", "lexical", c.query});
        EXPECT_EQ(search.exitCode, c.exitCode) << search.err;
        // Compares the whole of standard error, so the accepted paragraph must also run without
        // any warning.
        EXPECT_EQ(search.err, c.err);
    }
}

TEST_F(HostileInputTest, ATreeTwoThousandFoldersDeepIsScannedInLittleMemoryAndFewDescriptors) {
    // Built one level at a time relative to the last, as no single call may
    // name a path this long with room to spare.
    fs::create_directories(docs());
    int folder = ::open(docs().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 2000; ++level) {
        ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
        // The child is opened before its parent is closed, as openat needs the parent's
        // descriptor. At most two folders are open at a time, however deep the tree gets.
        const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        // Checked only after the parent is closed, so a failure here leaves no descriptor open.
        ASSERT_GE(next, 0);
        folder = next;
    }
    const int file = ::openat(folder, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(folder);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "bottom", 6), 6);
    ::close(file);
    // Each level adds "/d", 2 bytes, and the file adds "/f.txt", 6 bytes: 4,006 in all. The docs
    // folder's own path may thus have at most 89 bytes before the full name reaches 4,096.
    ASSERT_LT(docs().string().size() + 2 * 2000 + 6, 4096u) << "the test needs a shorter temporary folder";

    RunOptions limited;
    // Fewer descriptors than the tree has levels, so a walk that kept one open per level would run
    // out halfway.
    limited.openFileLimit = 1024;
    const RunResult added = vesk({"project", "add", docs().string()}, limited);

    ASSERT_EQ(added.exitCode, 0) << added.err;
    // The only file lies at the very bottom, so one ready document shows that the walk went all
    // the way down.
    EXPECT_THAT(added.out, HasSubstr("Scan: 1 ready, 0 pending, 0 failed"));
    // The walk used to hold memory growing with the cube of the depth (3.1 GB here).
    EXPECT_LT(added.peakMemoryKb, 256 * 1024);
    RecordProperty("peakMemoryKb", std::to_string(added.peakMemoryKb));
}

TEST_F(HostileInputTest, TwoNamesThatAreNotUtf8AreBothAccountedForAndNeverMerged) {
    // In UTF-8 the bytes e9 and e8 each open a three-byte sequence, which the dot after them
    // breaks. Replacing the bad byte with a common substitute would give both files the same name,
    // hence two names that differ in that byte alone.
    writeFile(docs() / "n\xe9.txt", "latin-1 e acute");
    writeFile(docs() / "n\xe8.txt", "latin-1 e grave");
    writeFile(docs() / "ok.txt", "fine");

    const RunResult added = vesk({"project", "add", docs().string()});

    // Names that cannot be stored are a warning, not a failure: the scan succeeds with the
    // remaining file.
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_THAT(added.out, HasSubstr("Scan: 1 ready, 0 pending, 0 failed"));
    EXPECT_THAT(added.err, HasSubstr("Warning: Skipped n\\xe8.txt: its name cannot be stored exactly as a document path."));
    EXPECT_THAT(added.err, HasSubstr("Warning: Skipped n\\xe9.txt: its name cannot be stored exactly as a document path."));
    EXPECT_THAT(added.err,
                HasSubstr("Warning: 2 file(s) skipped: their names cannot be stored exactly as document paths."));
    // group_concat folds all paths into one row, the only one sql() returns, so any extra document
    // would show up here.
    EXPECT_EQ(sql(database(), "SELECT group_concat(path, ',') FROM documents"), "ok.txt");
}

TEST_F(HostileInputTest, ADamagedIndexIsRefusedByReadsAndRebuiltByTheNextScan) {
    for (int i = 0; i < 200; ++i) writeFile(docs() / ("f" + std::to_string(i) + ".txt"), "needle number " + std::to_string(i));
    addDocs();
    const std::string incompatible =
        "OPERATION_FAILED: The workspace index database is missing, corrupt, or incompatible.";

    // A table dropped behind the program's back, the digest left intact.
    ASSERT_EQ(sql(database(), "DROP TABLE fts_index"), "");
    const RunResult refused = vesk({"search", "lexical", "needle"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr(incompatible));
    // A damaged index must not look like an index without matches.
    EXPECT_THAT(refused.out, Not(HasSubstr("No results found.")));
    const RunResult rebuilt = vesk({"system", "scan"});
    ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
    // The limit of 300 lies above the 200 matching files, so the limit cannot be what hides
    // f199.txt.
    EXPECT_THAT(vesk({"search", "lexical", "needle", "--limit", "300", "-f", "paths"}).out,
                HasSubstr("vesk://docs/f199.txt"));

    // Pages damaged below the header.
    {
        const auto size = fs::file_size(database());
        // "r+b" overwrites in place; a "w" mode would empty the file first.
        std::FILE* file = std::fopen(database().c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        const std::string junk(400, '\xde');
        // Starts 100 bytes into the fourth 4,096-byte block and hits every second block after it:
        // offsets 12,388, 20,580 and so on. The bound keeps each write inside the file, so the
        // damage never changes its size.
        for (std::uintmax_t offset = 3 * 4096 + 100; offset + junk.size() < size; offset += 2 * 4096) {
            std::fseek(file, static_cast<long>(offset), SEEK_SET);
            std::fwrite(junk.data(), 1, junk.size(), file);
        }
        // Flushes the buffered junk to the file, which has to happen before the next command opens
        // the database.
        std::fclose(file);
    }
    const RunResult repaired = vesk({"system", "scan"});
    ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_THAT(repaired.out, HasSubstr("Scanned 200 document(s): 200 ready, 0 pending, 0 failed"));
    // SQLite answers with the single row "ok" only when it finds no damage.
    EXPECT_EQ(sql(database(), "PRAGMA integrity_check"), "ok");
    const RunResult found = vesk({"search", "lexical", "needle", "--limit", "300", "-f", "paths"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    // The paths format prints one path per line, so the newlines count the results.
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 200);
}

// Every file and folder Vesk creates holds or reveals the user's documents.
TEST_F(HostileInputTest, EverythingVeskCreatesIsPrivateWhateverTheUmask) {
    const fs::path workspace = home.home() / "local";
    writeFile(workspace / "docs" / "secret.txt", "private words");
    writeFile(docs() / "secret.txt", "private words");
    // Under 022 a file created with the usual 0666 ends up as 0644, readable by everyone. Child
    // processes inherit the mask, so privacy has to come from the modes Vesk sets itself. The old
    // mask is put back before the first ASSERT, which could leave the test early.
    const ::mode_t previous = ::umask(022);
    RunOptions inWorkspace;
    inWorkspace.workingDirectory = workspace;
    const RunResult init = vesk({"init"}, inWorkspace);
    const RunResult added = vesk({"project", "add", (workspace / "docs").string()}, inWorkspace);
    const RunResult first = vesk({"project", "add", docs().string()});
    writeFile(config(), "version: 7\n");  // an invalid named workspace, backed up by the next write
    const RunResult named = vesk({"project", "add", docs().string(), "--name", "again"});
    ::umask(previous);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    ASSERT_EQ(added.exitCode, 0) << added.err;
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(named.exitCode, 0) << named.err;
    // Makes sure a backup exists; without one the walk below would not cover that kind of file.
    ASSERT_THAT(named.err, HasSubstr("backed up to"));

    std::vector<std::string> open;
    std::size_t seen = 0;
    for (const fs::path& root : {workspace / ".vesk", home.stateHome(), home.configHome(), home.dataHome()}) {
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // status() follows links and would report the permissions of the target instead of the
            // entry.
            if (it->is_symlink()) continue;
            ++seen;
            const fs::perms perms = it->status().permissions();
            // Any single group or other bit counts: 0640 is listed, 0600 and 0700 are not.
            if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
                open.push_back(it->path().string());
            }
        }
    }
    // Guards against an empty walk, which would find nothing open and pass without having checked
    // anything.
    EXPECT_GT(seen, 8u) << "index, log, lock, configuration, backup and their folders";
    EXPECT_THAT(open, ::testing::IsEmpty());
}

TEST_F(HostileInputTest, ALinkAtTheLockFileIsRefusedAndItsTargetKept) {
    writeFile(docs() / "a.txt", "a");
    writeFile(home.home() / "precious.txt", "keep me");
    // The lock folder is made by hand because the link has to be in place before Vesk runs for the
    // first time.
    fs::create_directories(home.stateHome() / "vesk" / "locks");
    const fs::path lock = home.stateHome() / "vesk" / "locks" / "main.lock";
    fs::create_symlink(home.home() / "precious.txt", lock);

    const RunResult added = vesk({"project", "add", docs().string()});

    EXPECT_EQ(added.exitCode, 1);
    EXPECT_EQ(added.err, "OPERATION_FAILED: The workspace lock file is a symbolic link, which Vesk does not follow: " +
                             lock.string() + "\nRemove the link, then retry.\n");
    // Opening the lock through the link could have truncated or overwritten the target.
    EXPECT_EQ(readFile(home.home() / "precious.txt"), "keep me");
}

TEST_F(HostileInputTest, EscapeSequencesInDocumentsReachATerminalOnlyAsVisibleEscapes) {
    const std::string filler = repeated("plain words around the match. ", 20);
    // The first sequence sets a terminal's window title, the second clears its screen. One sits in
    // the heading and one in the body, so both the title and the excerpt of a result are covered.
    writeFile(docs() / "esc.md", "# Title \x1b]0;owned\x07\nneedle \x1b[2J here\n" + filler + "\n");
    addDocs();

    RunOptions terminal;
    // The two runs differ only in whether standard output is a terminal, so any difference in
    // escaping comes from that.
    terminal.stdoutTerminal = true;
    const RunResult shown = vesk({"search", "lexical", "needle"}, terminal);
    const RunResult piped = vesk({"search", "lexical", "needle"});

    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("Title \\x1b]0;owned\\x07"));
    EXPECT_THAT(shown.out, HasSubstr("needle \\x1b[2J here"));
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    // Piped output keeps the document's bytes as they are.
    EXPECT_THAT(piped.out, HasSubstr("Title \x1b]0;owned\x07"));
    EXPECT_THAT(piped.out, HasSubstr("needle \x1b[2J here"));
}

TEST_F(HostileInputTest, ABackslashInAFileNameIsAFolderSeparatorInItsPath) {
    // On Linux this is one file whose name holds a backslash, not a file b.txt in a folder a.
    writeFile(docs() / "a\\b.txt", "backslash needle");

    addDocs();
    const RunResult found = vesk({"search", "lexical", "needle"});

    ASSERT_EQ(found.exitCode, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr("vesk://docs/a/b.txt"));
    EXPECT_THAT(found.out, HasSubstr("Title: b\n"));
    // The stored path has the slash already, so the conversion is part of the index and not just
    // of the display. The title is the last path component without its extension.
    EXPECT_EQ(sql(database(), "SELECT path || ' ' || title FROM documents"), "a/b.txt b");
}

TEST_F(HostileInputTest, AResetOfAnInvalidConfigurationIsToldOnStandardError) {
    writeFile(docs() / "a.txt", "a");
    // The unclosed brace on the last line makes the whole text invalid YAML, although a complete
    // project entry comes before it. That entry is what the warning says is no longer configured.
    writeFile(config(), "version: 1\nprojects:\n  - name: other\n    root: /elsewhere\n  - {unclosed\n");

    const RunResult added = vesk({"project", "add", docs().string()});

    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_THAT(added.err, HasSubstr("Warning: Invalid Vesk configuration: " + config().string()));
    // What follows ".invalid-" is left out of the comparison; only the start of the backup's name
    // is checked.
    EXPECT_THAT(added.err, HasSubstr("\nIts content was backed up to " + config().string() + ".invalid-"));
    EXPECT_THAT(added.err, HasSubstr(" and replaced by an empty configuration: the projects it listed are no longer "
                                     "configured.\n"));
}

// synchronous = NORMAL trades the last commits on a power loss for speed,
// never consistency; a writer killed mid-scan leaves a whole, usable index.
TEST_F(HostileInputTest, AScanKilledWhileWritingLeavesAConsistentIndex) {
    // 50 times 39 characters is 1,950 per file, or about 5.9 MB over 3,000 files. The amount
    // matters because the rescan must write 2 MB of log before it is killed.
    const std::string body = repeated("lorem ipsum dolor sit amet consectetur ", 50);
    for (int i = 0; i < 3000; ++i) writeFile(docs() / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt"), body + std::to_string(i));
    addDocs();

    std::uintmax_t killedAtLogBytes = 0;
    RunOptions killMidway;
    // Receives the process id of the running scan and decides when to kill it. The kill also
    // follows when the 20 seconds pass without enough log.
    killMidway.started = [&](int pid) {
        // SQLite keeps its write-ahead log beside the database, under the same name with "-wal"
        // added.
        const fs::path wal = database().string() + "-wal";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code error;
        // Killed once the rescan has written a good part of its log (there
        // is no log before its first write).
        while (std::chrono::steady_clock::now() < deadline) {
            const std::uintmax_t size = fs::file_size(wal, error);
            // The error is tested first because file_size returns the largest possible number on
            // failure, which would pass for a huge log.
            if (!error && size >= 2'000'000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        killedAtLogBytes = fs::file_size(wal, error);
        ::kill(pid, SIGKILL);
    };
    const RunResult killed = vesk({"system", "scan"}, killMidway);
    // 128 plus the signal number, the shells' convention: 137 for SIGKILL.
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
    EXPECT_GE(killedAtLogBytes, 2'000'000u) << "killed while it wrote";

    // Opening the database makes SQLite recover from the log the killed scan left, keeping
    // committed transactions and dropping an unfinished one.
    EXPECT_EQ(sql(database(), "PRAGMA integrity_check"), "ok");
    const RunResult again = vesk({"system", "scan"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("Scanned 3000 document(s): 3000 ready"));
    EXPECT_EQ(sql(database(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vesk::e2e

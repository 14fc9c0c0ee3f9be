/*
 * Runs `vesk system scan` in a temporary home and checks the exit code, the printed text and the
 * rows left in the SQLite index. The tests prepare files or a configuration first, in two cases
 * registering directories through `project add`, and then scan. Where the index matters they open
 * the database directly, read-only, after the program has ended, so the check does not depend on
 * what the program reports about itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Returns "project/path" strings in sorted order. A failed open or a failed prepare yields an
// empty list, not an error.
std::vector<std::string> indexedPaths(const fs::path& database) {
    std::vector<std::string> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, "SELECT project_name || '/' || path FROM documents ORDER BY 1", -1, &statement,
                           nullptr);
        // A failed prepare leaves the statement null, and the loop is then skipped.
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            // SQLite may release the column text at the next step, so it is copied into a string
            // at once.
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    // The statement is finalized before this, because sqlite3_close refuses a connection with open
    // statements. A handle from a failed open needs closing too.
    sqlite3_close(handle);
    return rows;
}

class SystemScanRebuildTest : public ::testing::Test {
protected:
    RunResult vesk(const std::vector<std::string>& args) { return runVesk(home, args); }
    fs::path database() const { return home.stateHome() / "vesk" / "main.sqlite"; }
    fs::path config() const { return home.configHome() / "vesk" / "main.yml"; }

    E2eHome home;
};

TEST_F(SystemScanRebuildTest, RereadsEveryIncludedFileAndCountsStatuses) {
    const fs::path docs = home.home() / "docs";
    writeFile(docs / "a.md", "# A\n");
    writeFile(docs / "b.pdf", "%PDF-1.7");
    // The explicit length keeps all four bytes; without it the leading NUL would end the string at
    // once.
    writeFile(docs / "c.bin", std::string("\x00\x01\x02\x03", 4));
    // One byte more than the limit of 8388608 named in the warning.
    writeFile(docs / "big.txt", std::string(8388609, 'x'));
    writeFile(docs / "skip.tmp", "excluded");
    ASSERT_EQ(vesk({"project", "add", docs.string(), "--exclude", "*.tmp"}).exitCode, 0);

    const RunResult scan = vesk({"system", "scan"});

    ASSERT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_THAT(scan.out, MatchesRegex("Scanned 4 document\\(s\\): 1 ready, 1 pending, 2 failed in [0-9.]+m?s\\.\n"));
    EXPECT_THAT(scan.err, HasSubstr("Warning: Skipped big.txt: text file exceeds 8388608 bytes."));
    // The two failed files keep their rows, and the excluded one has none. "b.pdf" sorts before
    // "big.txt" because '.' is a lower byte than 'i'.
    EXPECT_THAT(indexedPaths(database()), ElementsAre("docs/a.md", "docs/b.pdf", "docs/big.txt", "docs/c.bin"));

    // A rescan with nothing configured leaves nothing behind.
    writeFile(config(), "version: 1\nprojects: []\ncontext: []\n");
    const RunResult empty = vesk({"system", "scan"});
    ASSERT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_THAT(empty.out, MatchesRegex("Scanned 0 document\\(s\\): 0 ready, 0 pending, 0 failed in [0-9]+ms\\.\n"));
    EXPECT_TRUE(indexedPaths(database()).empty());
}

TEST_F(SystemScanRebuildTest, AWalkThatFailsLeavesTheIndexAsItWas) {
    writeFile(home.home() / "docs" / "a.md", "a");
    writeFile(home.home() / "gone" / "g.md", "g");
    ASSERT_EQ(vesk({"project", "add", (home.home() / "docs").string()}).exitCode, 0);
    ASSERT_EQ(vesk({"project", "add", (home.home() / "gone").string()}).exitCode, 0);
    // Removed only after registration, so the configuration still names a root that no longer
    // exists.
    fs::remove_all(home.home() / "gone");

    const RunResult scan = vesk({"system", "scan"});

    EXPECT_EQ(scan.exitCode, 2);
    EXPECT_EQ(scan.out, "");
    EXPECT_THAT(scan.err, HasSubstr("INVALID_REQUEST: Project root is not a readable directory: " +
                                    (home.home() / "gone").string() + "\nChoose an existing readable directory.\n"));
    // The only scan failed, so these rows date from the two `project add` calls. Even the readable
    // project keeps its old row.
    EXPECT_THAT(indexedPaths(database()), ElementsAre("docs/a.md", "gone/g.md"));
}

TEST_F(SystemScanRebuildTest, ReadsAConfigurationThatCannotBeParsedAsAnError) {
    writeFile(config(), "projects: {broken\n");

    const RunResult scan = vesk({"system", "scan"});

    EXPECT_EQ(scan.exitCode, 1);
    EXPECT_THAT(scan.err, HasSubstr("CONFIG_ERROR: Invalid Vesk configuration: " + config().string()));
    // The broken text must survive byte for byte: a scan may not replace a file it cannot parse
    // with defaults.
    EXPECT_EQ(readFile(config()), "projects: {broken\n");
}

}  // namespace
}  // namespace vesk::e2e

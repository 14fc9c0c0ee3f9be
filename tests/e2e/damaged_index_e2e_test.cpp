// A damaged index met by a command that does not scan: the command fails with
// the incompatible-index error and leaves the file, embeddings and all, for the
// next sync to rebuild. The stand-in model server stands behind llama-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "common/model_ports_lock.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The first column of the first row, or the error text.
std::string sqlValue(const fs::path& database, const std::string& statement) {
    // The open lacks SQLITE_OPEN_CREATE, so a missing file comes back as error text instead of as
    // an empty new database that would hide its deletion. It is writable because the test also
    // sends DROP TABLE through here.
    sqlite3* handle = nullptr;
    std::string answer;
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        answer = std::string("error: ") + sqlite3_errmsg(handle);
    } else {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(handle, statement.c_str(), -1, &query, nullptr) != SQLITE_OK) {
            answer = std::string("error: ") + sqlite3_errmsg(handle);
        } else {
            const int step = sqlite3_step(query);
            // A statement without rows, such as DROP TABLE, ends in SQLITE_DONE and leaves the
            // answer empty, so comparing with "" checks that it succeeded. A NULL column also
            // reads as empty.
            if (step == SQLITE_ROW && sqlite3_column_text(query, 0) != nullptr) {
                answer = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
            } else if (step != SQLITE_ROW && step != SQLITE_DONE) {
                answer = std::string("error: ") + sqlite3_errmsg(handle);
            }
        }
        // Finalizing a null statement after a failed prepare does nothing. This has to come before
        // the close, which refuses a handle with open statements.
        sqlite3_finalize(query);
    }
    sqlite3_close(handle);
    return answer;
}

class DamagedIndexE2e : public ::testing::Test {
protected:
    vesk::testing::ModelPortsLock portsLock;
    E2eHome home;
    fs::path workspace = home.root() / "ws";

    void SetUp() override {
        writeStandInLlamaServer(layOutLiveTree(home.dataHome(), {}).at("llama-server"));
        fs::create_directories(workspace);
        fs::copy(std::string(VESK_FIXTURES_DIR) + "/sample", workspace / "sample", fs::copy_options::recursive);
        ASSERT_EQ(vesk({"project", "add", (workspace / "sample").string(), "--name", "sample"}).exitCode, 0);
    }

    RunResult vesk(const std::vector<std::string>& args) { return runVesk(home, args, {.workingDirectory = workspace}); }
    fs::path database() const { return home.stateHome() / "vesk" / "main.sqlite"; }
};

TEST_F(DamagedIndexE2e, SystemEmbedLeavesADamagedIndexInPlaceAndTheNextSyncRebuildsIt) {
    if (HasFatalFailure()) return;
    const RunResult embedded = vesk({"system", "embed"});
    ASSERT_EQ(embedded.exitCode, 0) << embedded.err;
    // The count is kept as text and compared again after the damage and after the sync; a count of
    // 0 would make both comparisons meaningless.
    const std::string embeddings = sqlValue(database(), "SELECT COUNT(*) FROM embeddings");
    ASSERT_NE(embeddings, "0");

    // Dropping one table leaves a file that SQLite still opens, so the damage shows up as a failed
    // statement and the embeddings can still be counted.
    ASSERT_EQ(sqlValue(database(), "DROP TABLE chunks"), "");
    const RunResult refused = vesk({"system", "embed"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("OPERATION_FAILED: The workspace index database is missing, corrupt, or "
                                       "incompatible."));
    EXPECT_THAT(refused.err, HasSubstr("no such table: chunks\nRun `vesk sync`.\n"));
    // Nothing was deleted: the file and every embedding are still there.
    ASSERT_TRUE(fs::is_regular_file(database()));
    EXPECT_EQ(sqlValue(database(), "SELECT COUNT(*) FROM embeddings"), embeddings);

    const RunResult synced = vesk({"sync"});
    ASSERT_EQ(synced.exitCode, 0) << synced.err;
    EXPECT_EQ(sqlValue(database(), "SELECT COUNT(*) FROM embeddings"), embeddings);
    const RunResult found = vesk({"search", "vector", "compost", "-f", "paths"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr("vesk://sample/guides/compost.txt\n"));
}

}  // namespace
}  // namespace vesk::e2e

// Several vesk processes on one workspace: searches beside searches and beside
// a writing scan never fail, and a database held locked past the busy wait is
// reported as busy, not as a damaged index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ConcurrentSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 300; ++i) {
            writeFile(docs() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
                      "alpha shared words and file number " + std::to_string(i));
        }
        const RunResult added = runVesk(home, {"project", "add", docs().string()});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }
    fs::path docs() const { return home.home() / "docs"; }
    fs::path database() const { return home.stateHome() / "vesk" / "main.sqlite"; }

    E2eHome home;
};

// Searches used to fail now and then with "database is locked" while another
// process's last connection checkpointed and removed the log.
TEST_F(ConcurrentSearchTest, EightSearchersTwoHundredTimesEachBesideAWritingScanNeverFail) {
    std::atomic<bool> searching{true};
    std::atomic<int> scans{0};
    std::string scanFailure;
    // Each round adds or removes a second project, so every incremental scan
    // writes (a full rescan would empty the index for a moment by design).
    const fs::path extra = home.home() / "extra";
    for (int i = 0; i < 100; ++i) writeFile(extra / ("e" + std::to_string(i) + ".txt"), "beta " + std::to_string(i));
    std::thread writer([&] {
        for (int round = 0; searching.load(); ++round) {
            writeFile(docs() / "changing.txt", "alpha changed " + std::to_string(round));
            const RunResult scan =
                runVesk(home, round % 2 == 0 ? std::vector<std::string>{"project", "add", extra.string()}
                                             : std::vector<std::string>{"project", "remove", "extra"});
            if (scan.exitCode != 0 && scanFailure.empty()) scanFailure = scan.err;
            ++scans;
        }
    });
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> searchers;
    for (int s = 0; s < 8; ++s) {
        searchers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const RunResult search = runVesk(home, {"search", "lexical", "alpha", "-f", "paths"});
                if (search.exitCode != 0 || search.out.empty()) {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(std::to_string(search.exitCode) + " " + search.err);
                }
            }
        });
    }
    for (std::thread& searcher : searchers) searcher.join();
    searching = false;
    writer.join();

    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_EQ(scanFailure, "");
    EXPECT_GT(scans.load(), 0);
}

TEST_F(ConcurrentSearchTest, ADatabaseLockedPastTheWaitIsReportedBusy) {
    // Exclusive locking mode keeps the file locked against every other
    // connection for as long as this one stays open.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                           "CREATE TABLE held(x); COMMIT; BEGIN EXCLUSIVE;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);

    const RunResult search = runVesk(home, {"search", "lexical", "alpha"});
    const RunResult scan = runVesk(home, {"system", "scan"});
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    const std::string busy =
        "OPERATION_FAILED: The workspace index database is busy: another process kept it locked for more than 5 "
        "seconds. database is locked\nRetry when the other `vesk` command has finished.\n";
    EXPECT_EQ(search.exitCode, 1);
    EXPECT_EQ(search.err, busy);
    EXPECT_EQ(scan.exitCode, 1);
    EXPECT_THAT(scan.err, HasSubstr(busy));
    // Once the holder is gone the same commands work, and nothing was rebuilt.
    EXPECT_EQ(runVesk(home, {"search", "lexical", "alpha", "--limit", "1"}).exitCode, 0);
}

}  // namespace
}  // namespace vesk::e2e

// A scan killed at random moments must leave an index that SQLite finds whole
// and that the next scan brings to exactly what a scan into an empty index
// gives. The moments come from a seeded generator; the seed is printed and can
// be set with VESK_CRASH_SEED to replay a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 100;
constexpr int kFiles = 400;

// Each row of `query` as one line of its columns, in the query's order.
std::vector<std::string> rows(sqlite3* handle, const char* query) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) != SQLITE_OK) {
        out.push_back(std::string("error: ") + sqlite3_errmsg(handle));
        return out;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string line;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const unsigned char* text = sqlite3_column_text(statement, column);
            if (column > 0) line += '\x1f';
            line += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
        }
        out.push_back(std::move(line));
    }
    sqlite3_finalize(statement);
    return out;
}

struct IndexSnapshot {
    std::string integrity;
    std::vector<std::string> documents;
    std::vector<std::string> contents;
    std::vector<std::string> fullText;
};

// Opened for writing, as the next vesk run would, so a log left by the killed
// writer is recovered before the check.
IndexSnapshot snapshot(const fs::path& database) {
    IndexSnapshot result;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        result.integrity = std::string("cannot open: ") + sqlite3_errmsg(handle);
        sqlite3_close(handle);
        return result;
    }
    sqlite3_busy_timeout(handle, 10000);
    const std::vector<std::string> integrity = rows(handle, "PRAGMA integrity_check");
    for (const std::string& line : integrity) result.integrity += line;
    // Row ids and timestamps differ between builds; what was indexed must not.
    result.documents = rows(handle,
                            "SELECT project_name, path, source_hash, content_hash, title, source_mtime_ns, "
                            "source_size_bytes, file_type, extraction_status FROM documents ORDER BY project_name, path");
    result.contents = rows(handle, "SELECT content_hash, body FROM contents ORDER BY content_hash");
    result.fullText = rows(handle,
                           "SELECT d.project_name, d.path, f.title, f.body FROM fts_index f "
                           "LEFT JOIN documents d ON d.id = f.rowid ORDER BY d.project_name, d.path, f.title");
    sqlite3_close(handle);
    return result;
}

class ScanCrashE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fixed = std::getenv("VESK_CRASH_SEED");
        seed = fixed != nullptr ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
        std::cout << "crash test seed: " << seed << " (set VESK_CRASH_SEED to replay)\n";
        random.seed(seed);
        writeWorkspace();
    }

    void writeWorkspace() {
        static const std::vector<std::string> words = {"heron", "otter", "reed",  "minnow", "badger", "lantern",
                                                       "river", "stone", "moss",  "kestrel", "café",  "naïve",
                                                       "東京",  "fjord", "ember", "quill",  "tide",  "willow"};
        std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
        std::uniform_int_distribution<int> length(50, 400);
        for (int i = 0; i < kFiles; ++i) {
            std::string text = "# Note " + std::to_string(i) + "\n\n";
            const int count = length(random);
            for (int w = 0; w < count; ++w) text += words[pick(random)] + (w % 12 == 11 ? "\n" : " ");
            const std::string name = (i % 5 == 0 ? "f" + std::to_string(i) + ".md" : "f" + std::to_string(i) + ".txt");
            writeFile(docs / ("d" + std::to_string(i % 8)) / name, text);
        }
    }

    static fs::path database(const E2eHome& home) { return home.stateHome() / "vesk" / "main.sqlite"; }

    void addProject(const E2eHome& home) {
        const RunResult added = runVesk(home, {"project", "add", docs.string(), "--name", "docs"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    std::uint32_t seed = 0;
    std::mt19937 random;
    E2eHome workspace;
    fs::path docs = workspace.home() / "docs";
};

TEST_F(ScanCrashE2e, ScansKilledAtRandomMomentsLeaveAWholeIndexThatTheNextScanMakesExact) {
    // The clean build: one scan into an empty index, timed to spread the kills over a whole run.
    E2eHome clean;
    addProject(clean);
    const auto before = std::chrono::steady_clock::now();
    const RunResult reference = runVesk(clean, {"system", "scan"});
    const auto cleanRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const IndexSnapshot expected = snapshot(database(clean));
    ASSERT_EQ(expected.integrity, "ok");
    ASSERT_EQ(expected.documents.size(), static_cast<std::size_t>(kFiles));
    ASSERT_EQ(expected.fullText.size(), static_cast<std::size_t>(kFiles));

    addProject(workspace);
    std::uniform_int_distribution<long long> moment(0, cleanRun.count() * 6 / 5);
    int landed = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const auto delay = std::chrono::microseconds(moment(random));
        RunOptions killed;
        // The child is not reaped before this returns, so its id cannot be reused meanwhile.
        killed.started = [delay](int pid) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        };
        const RunResult interrupted = runVesk(workspace, {"system", "scan"}, killed);
        ASSERT_TRUE(interrupted.exitCode == 128 + SIGKILL || interrupted.exitCode == 0)
            << "kill " << kill << " after " << delay.count() << "us: " << interrupted.exitCode << "\n"
            << interrupted.err;
        if (interrupted.exitCode == 128 + SIGKILL) ++landed;

        if (fs::exists(database(workspace))) {
            ASSERT_EQ(snapshot(database(workspace)).integrity, "ok")
                << "kill " << kill << " after " << delay.count() << "us, seed " << seed;
        }
        const RunResult next = runVesk(workspace, {"system", "scan"});
        ASSERT_EQ(next.exitCode, 0) << "after kill " << kill << ", seed " << seed << "\n" << next.err;
        const IndexSnapshot converged = snapshot(database(workspace));
        ASSERT_EQ(converged.integrity, "ok") << "kill " << kill << ", seed " << seed;
        ASSERT_EQ(converged.documents, expected.documents) << "kill " << kill << ", seed " << seed;
        ASSERT_EQ(converged.contents, expected.contents) << "kill " << kill << ", seed " << seed;
        ASSERT_EQ(converged.fullText, expected.fullText) << "kill " << kill << ", seed " << seed;
    }
    std::cout << landed << " of " << kKills << " scans were killed before they finished\n";
    // Kills spread over one clean run's length mostly land before the scan ends.
    EXPECT_GE(landed, kKills / 4);
}

}  // namespace
}  // namespace vesk::e2e

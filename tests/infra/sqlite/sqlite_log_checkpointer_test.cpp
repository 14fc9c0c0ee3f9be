// Checkpoints of the write connection's log on a helper thread: the log keeps
// starting again from its beginning however many commits race the helper, and
// every commit reaches the database intact.
#include "vesk/infra/sqlite/sqlite_log_checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "index_test_support.hpp"

namespace vesk::testing {
namespace {

using infra::SqliteConnection;
using infra::SqliteLogCheckpointer;

constexpr int kCommits = 3000;
constexpr int kPageBytes = 4096;

// Pages the log file has held at most: it is reused from its start, never
// shrunk.
std::int64_t logPagesHeldAtMost(const std::filesystem::path& database) {
    const std::filesystem::path log = database.string() + "-wal";
    if (!std::filesystem::exists(log)) return 0;
    return static_cast<std::int64_t>((std::filesystem::file_size(log) - 32) / (kPageBytes + 24));
}

// Times the log has started again from its beginning: the checkpoint sequence
// number in its header, which SQLite counts up at every restart.
std::uint32_t logRestarts(const std::filesystem::path& database) {
    std::ifstream log(database.string() + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
           std::uint32_t{header[15]};
}

SqliteConnection openWriter(const std::filesystem::path& file) {
    SqliteConnection connection = SqliteConnection::open(file);
    connection.execute(
        "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; "
        "PRAGMA synchronous = NORMAL");
    connection.execute(
        "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, "
        "body BLOB NOT NULL)");
    return connection;
}

// Each commit adds two pages or more: without checkpoints the log would end up
// holding at least twice as many pages as there were commits.
void commitMany(SqliteConnection& writer, int from, int commits = kCommits) {
    auto insert = writer.prepare("INSERT INTO t(id, body) VALUES (?, zeroblob(6000))");
    for (int i = from; i < from + commits; ++i) {
        insert.reset();
        insert.bind(1, static_cast<std::int64_t>(i)).run();
    }
}

void expectEveryRowIn(const std::filesystem::path& file, std::int64_t rows) {
    SqliteConnection reader = SqliteConnection::open(file);
    EXPECT_EQ(queryInt(reader, "SELECT count(*) FROM t"), rows);
    EXPECT_EQ(queryText(reader, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteLogCheckpointer, TheLogStartsAgainWhileCommitsRaceTheHelper) {
    TempTree temp;
    const auto file = temp.root() / "index.db";
    SqliteConnection writer = openWriter(file);
    std::optional<SqliteLogCheckpointer> checkpointer;
    // Only the helper's passes and the copy of what they leave behind can
    // start the log again: the committing thread never copies a long log.
    checkpointer.emplace(writer, file, 64, 1 << 30, 32);
    commitMany(writer, 0);
    // How soon depends on how long the helper's syncs take on a loaded machine.
    int rows = kCommits;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (logRestarts(file) == 0 && std::chrono::steady_clock::now() < deadline) {
        commitMany(writer, rows, 100);
        rows += 100;
    }
    EXPECT_GT(logRestarts(file), 0u) << "the log never started again";
    EXPECT_GT(checkpointer->checkpointsDone(), 0);
    expectEveryRowIn(file, rows);

    // Once it is gone, SQLite checkpoints on the committing thread again.
    checkpointer.reset();
    const std::int64_t heldBefore = logPagesHeldAtMost(file);
    const std::uint32_t restartsBefore = logRestarts(file);
    commitMany(writer, rows);
    EXPECT_GT(logRestarts(file), restartsBefore);
    EXPECT_LE(logPagesHeldAtMost(file), std::max<std::int64_t>(heldBefore + 64, 256));
    expectEveryRowIn(file, rows + kCommits);
}

TEST(SqliteLogCheckpointer, WithoutAHelperTheCommittingThreadCheckpoints) {
    TempTree temp;
    const auto file = temp.root() / "index.db";
    SqliteConnection writer = openWriter(file);
    // The helper cannot open a database that is not there, so it gives up.
    SqliteLogCheckpointer checkpointer(writer, temp.root() / "absent.db", 64, 1 << 30, 32);
    commitMany(writer, 0);
    EXPECT_EQ(checkpointer.checkpointsDone(), 0);
    EXPECT_GT(logRestarts(file), 0u) << "the log never started again";
    expectEveryRowIn(file, kCommits);
}

}  // namespace
}  // namespace vesk::testing

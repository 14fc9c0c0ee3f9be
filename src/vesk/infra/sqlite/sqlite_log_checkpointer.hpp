// SqliteLogCheckpointer: copies the write connection's log (WAL) back into the
// database on a thread of its own, so a long run of commits is not held up by
// the copying and the syncs that go with it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "vesk/infra/sqlite/sqlite_connection.hpp"

struct sqlite3;

namespace vesk::infra {

class SqliteLogCheckpointer {
public:
    // Log pages after which a commit asks for a checkpoint on the helper thread.
    static constexpr int kPagesBeforeCheckpoint = 16384;
    // Log pages after which the committing thread checkpoints itself, as SQLite
    // would by default: the log stays bounded even if the helper cannot keep up.
    static constexpr int kPagesBeforeInlineCheckpoint = 8 * kPagesBeforeCheckpoint;
    // The log starts again from its beginning only once every page in it has
    // been copied, which a helper racing the commits never quite achieves: each
    // pass leaves behind what was committed while it ran. Once a pass copies no
    // more than this many pages, or not much fewer than the pass before (its
    // fixed costs, the syncs, dominate), the committing thread copies the rest.
    static constexpr int kPagesLeftForInlineCheckpoint = 4096;

    // Takes over the checkpoints of `writer`, which must outlive this object.
    // No thread or connection is made until the log first reaches the threshold.
    SqliteLogCheckpointer(SqliteConnection& writer, std::filesystem::path databaseFile,
                          int pagesBeforeCheckpoint = kPagesBeforeCheckpoint,
                          int pagesBeforeInlineCheckpoint = kPagesBeforeInlineCheckpoint,
                          int pagesLeftForInlineCheckpoint = kPagesLeftForInlineCheckpoint);
    // Waits for a checkpoint in progress, then gives the checkpoints back to
    // SQLite.
    ~SqliteLogCheckpointer();

    SqliteLogCheckpointer(const SqliteLogCheckpointer&) = delete;
    SqliteLogCheckpointer& operator=(const SqliteLogCheckpointer&) = delete;

    // Checkpoints completed on the helper thread so far.
    int checkpointsDone() const;

private:
    static int afterCommit(void* self, sqlite3* db, const char* schema, int pages);
    void request();
    void run();
    void passDone(int logPages, int copiedPages);
    void forgetPasses();

    SqliteConnection& writer_;
    const std::filesystem::path databaseFile_;
    const int pagesBeforeCheckpoint_;
    const int pagesBeforeInlineCheckpoint_;
    const int pagesLeftForInlineCheckpoint_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    bool helperFailed_ = false;
    bool checkpointing_ = false;  // the helper is copying
    bool finishHere_ = false;     // the committing thread copies what is left
    int logPages_ = 0;            // pages in the log at the helper's last pass
    int copiedPages_ = 0;         // of which copied by then
    int lastPassPages_ = 0;       // copied by that pass
    int checkpointsDone_ = 0;
    std::optional<std::thread> helper_;
};

}  // namespace vesk::infra

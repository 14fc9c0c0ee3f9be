#include "vesk/infra/sqlite/sqlite_log_checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace vesk::infra {

SqliteLogCheckpointer::SqliteLogCheckpointer(SqliteConnection& writer, std::filesystem::path databaseFile,
                                             int pagesBeforeCheckpoint, int pagesBeforeInlineCheckpoint,
                                             int pagesLeftForInlineCheckpoint)
    : writer_(writer),
      databaseFile_(std::move(databaseFile)),
      pagesBeforeCheckpoint_(pagesBeforeCheckpoint),
      pagesBeforeInlineCheckpoint_(pagesBeforeInlineCheckpoint),
      pagesLeftForInlineCheckpoint_(pagesLeftForInlineCheckpoint) {
    // Replaces SQLite's own hook, which checkpoints on the committing thread.
    sqlite3_wal_hook(writer_.handle(), &SqliteLogCheckpointer::afterCommit, this);
}

SqliteLogCheckpointer::~SqliteLogCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (helper_) helper_->join();
    if (writer_.isOpen()) sqlite3_wal_autocheckpoint(writer_.handle(), pagesBeforeCheckpoint_);
}

int SqliteLogCheckpointer::checkpointsDone() const {
    std::lock_guard lock(mutex_);
    return checkpointsDone_;
}

int SqliteLogCheckpointer::afterCommit(void* self, sqlite3* db, const char* schema, int pages) {
    auto& checkpointer = *static_cast<SqliteLogCheckpointer*>(self);
    bool copyHere;
    {
        std::lock_guard lock(checkpointer.mutex_);
        if (pages < checkpointer.logPages_) checkpointer.forgetPasses();  // the log has started again
        const int inlineAt = checkpointer.helperFailed_ ? checkpointer.pagesBeforeCheckpoint_
                                                        : checkpointer.pagesBeforeInlineCheckpoint_;
        copyHere = (checkpointer.finishHere_ && !checkpointer.checkpointing_) || pages >= inlineAt;
    }
    if (copyHere) {
        // As SQLite's own hook does: a busy checkpoint is simply tried again after
        // a later commit.
        if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
            std::lock_guard lock(checkpointer.mutex_);
            checkpointer.forgetPasses();
        }
    } else if (pages >= checkpointer.pagesBeforeCheckpoint_) {
        checkpointer.request();
    }
    return SQLITE_OK;
}

void SqliteLogCheckpointer::forgetPasses() {
    finishHere_ = false;
    logPages_ = 0;
    copiedPages_ = 0;
    lastPassPages_ = 0;
}

void SqliteLogCheckpointer::passDone(int logPages, int copiedPages) {
    ++checkpointsDone_;
    if (copiedPages < copiedPages_) forgetPasses();  // the log started again before this pass
    const int passPages = copiedPages - copiedPages_;
    // A reader still using older pages keeps them from being copied; the
    // committing thread could copy no more.
    const bool allCopied = copiedPages == logPages;
    finishHere_ = allCopied && (passPages <= pagesLeftForInlineCheckpoint_ ||
                                (lastPassPages_ > 0 && 4 * static_cast<std::int64_t>(passPages) >=
                                                           3 * static_cast<std::int64_t>(lastPassPages_)));
    // Another pass now would only race the commits again.
    if (finishHere_) due_ = false;
    logPages_ = logPages;
    copiedPages_ = copiedPages;
    lastPassPages_ = passPages;
}

void SqliteLogCheckpointer::request() {
    {
        std::lock_guard lock(mutex_);
        if (helperFailed_ || stopping_ || finishHere_) return;
        due_ = true;
        if (!helper_) {
            try {
                helper_.emplace([this] { run(); });
            } catch (const std::system_error&) {
                helperFailed_ = true;
                return;
            }
        }
    }
    wake_.notify_all();
}

void SqliteLogCheckpointer::run() {
    sqlite3* db = nullptr;
    // Never creates the file: the writer has it open, and a file that went away
    // is not to be made again here.
    int rc = sqlite3_open_v2(databaseFile_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // A checkpoint on a connection that has not yet read the database finds no
    // log to copy, so the log is opened first.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    std::unique_lock lock(mutex_);
    if (rc != SQLITE_OK) {
        helperFailed_ = true;  // the committing thread checkpoints from now on
        lock.unlock();
        sqlite3_close_v2(db);
        return;
    }
    while (true) {
        wake_.wait(lock, [this] { return due_ || stopping_; });
        if (stopping_) break;
        due_ = false;
        checkpointing_ = true;
        lock.unlock();
        // Passive: copies what no reader still needs and never waits for anyone.
        int logPages = 0;
        int copiedPages = 0;
        rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
        lock.lock();
        checkpointing_ = false;
        if (rc == SQLITE_OK) passDone(logPages, copiedPages);
    }
    lock.unlock();
    sqlite3_close_v2(db);
}

}  // namespace vesk::infra

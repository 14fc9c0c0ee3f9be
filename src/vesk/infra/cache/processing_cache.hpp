// ProcessingCache: the one SQLite database per user that remembers the text of
// costly conversions (PDF text, office and EPUB Markdown, image descriptions,
// OCR text, transcripts) by operation, recipe id and input digest, shared by
// every workspace. It is memoisation only: every failure of the cache reads as
// a miss or a skipped write, and a database of another schema is deleted and
// made afresh. One connection is kept open between calls: opening one per
// call costs a WAL checkpoint with its fsyncs (or a WAL recovery) for every
// document. Thread-safe: every call holds the object's lock while it uses the
// connection; other processes are arbitrated by SQLite's WAL and busy
// time-out, and a file another process replaced is noticed and reopened.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_support.hpp"

namespace vesk::infra {

class ProcessingCache {
public:
    static constexpr std::string_view kSchemaResource = "db/cache-schema.sql";
    static constexpr std::string_view kSchemaDigestKey = "cache.schema.sha256";

    // The cache of this user: "cache.sqlite" in the state cache directory.
    ProcessingCache();
    // A cache kept in `databaseFile` (made absolute and normalised).
    explicit ProcessingCache(const std::filesystem::path& databaseFile);
    ProcessingCache(const ProcessingCache&) = delete;
    ProcessingCache& operator=(const ProcessingCache&) = delete;

    // The cached text, absent on a miss or on any failure of the cache. A blank
    // operation or a recipe id or input hash that is not lowercase SHA-256 hex
    // is an InvalidArgument that reaches the caller.
    std::optional<std::string> read(const std::string& operation, const std::string& recipeId,
                                    const std::string& inputHash);
    // Stores or replaces the entry; returns normally when the cache fails.
    void write(const std::string& operation, const std::string& recipeId, const std::string& inputHash,
               const std::string& payload);

    const std::filesystem::path& databaseFile() const { return databaseFile_; }

    // The 32 raw bytes that identify one request.
    static std::string cacheKey(const std::string& operation, const std::string& recipeId,
                                const std::string& inputHash);

private:
    const SqliteSupport::BundledSchema& schema();
    static std::optional<std::string> storedDigest(SqliteConnection& connection);
    // Both with the lock held.
    SqliteConnection& compatibleConnection();
    SqliteConnection openOrRecreateCompatibleCache();
    SqliteConnection openCacheConnection(bool creating) const;
    // Closes the connection after a failure; deletes the files when the
    // failure says they are of another schema or corrupt.
    void discardConnection(const std::exception_ptr& failure);

    std::filesystem::path databaseFile_;
    std::mutex lock_;
    std::optional<SqliteSupport::BundledSchema> schema_;
    std::optional<SqliteConnection> connection_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace vesk::infra

/*
 * Keeps conversion results in SQLite and turns cache failures into misses or skipped writes. read
 * and write validate and derive the key, then under the lock ask compatibleConnection for a
 * connection whose file identity and schema digest still match. When they do not, the file is
 * probed and, if its schema differs, deleted and rebuilt. Failures are caught after the lock is
 * released, and discardConnection takes it again to drop the connection, so that the next call
 * starts from the file.
 */
#include "vesk/infra/cache/processing_cache.hpp"

#include <sys/stat.h>

#include <system_error>

#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger instance("vesk.infra.cache.ProcessingCache");
    return instance;
}

// Rethrows to recover the type, with the specific handlers ahead of the general one so that the
// log names the kind of failure.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteError& error) {
        return std::string("SqliteError: ") + error.what();
    } catch (const support::IoError& error) {
        return std::string("IoError: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("Failure: ") + error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Anything other than a SqliteError counts as compatible, so an I/O failure does not lead to the
// database being deleted.
bool isIncompatible(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteError& error) {
        return SqliteSupport::isSchemaIncompatible(error);
    } catch (...) {
        return false;
    }
}

// The texts the cache stores come from the user's documents: keep them, and
// the folder, to the user alone.
void restrictToOwner(const fs::path& path, mode_t mode) { ::chmod(path.c_str(), mode); }

}  // namespace

ProcessingCache::ProcessingCache() : ProcessingCache(support::PathSupport::veskStateCacheDirectory() / "cache.sqlite") {}

ProcessingCache::ProcessingCache(const fs::path& databaseFile)
    : databaseFile_(support::PathSupport::absoluteNormalized(databaseFile)) {}

std::string ProcessingCache::cacheKey(const std::string& operation, const std::string& recipeId,
                                      const std::string& inputHash) {
    if (support::isBlank(operation)) throw support::InvalidArgument("operation must not be blank");
    if (!support::Hashing::isLowercaseSha256(recipeId)) throw support::InvalidArgument("recipeId must be lowercase SHA-256 hex");
    if (!support::Hashing::isLowercaseSha256(inputHash)) {
        throw support::InvalidArgument("inputHash must be lowercase SHA-256 hex");
    }
    // The leading texts and the operation are hashed along with both digests, so the same input
    // under another operation gets another key.
    const std::string hex = domain::RecipeId::of({"vesk.processing-cache", "v1", operation, recipeId, inputHash});
    std::string raw;
    raw.reserve(32);
    // Two hex digits make one byte: "0a" becomes 10, and 64 digits become 32 bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return raw;
}

std::optional<std::string> ProcessingCache::read(const std::string& operation, const std::string& recipeId,
                                                 const std::string& inputHash) {
    // Computed outside the try block, so that an InvalidArgument reaches the caller instead of
    // being logged as a miss.
    const std::string key = cacheKey(operation, recipeId, inputHash);
    try {
        std::lock_guard<std::mutex> guard(lock_);
        SqliteStatement statement = compatibleConnection().prepare(
            "SELECT operation, recipe_id, input_hash, payload\n"
            "FROM process_cache\n"
            "WHERE cache_key = ?\n");
        statement.bindBlob(1, key);
        if (!statement.step()) return std::nullopt;
        // The row must also match the request in plain columns; a row that disagrees with its key,
        // or has no payload, is a miss.
        if (statement.columnText(0) != operation || statement.columnText(1) != recipeId ||
            statement.columnText(2) != inputHash || statement.isNull(3)) {
            return std::nullopt;
        }
        std::string payload = statement.columnBlob(3);
        // A payload that is not valid UTF-8 is treated as a miss, so callers do not receive broken
        // text.
        if (!support::isValidUtf8(payload)) return std::nullopt;
        return payload;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The lock guard ended with the try block. discardConnection locks the same non-recursive
        // mutex and would deadlock if it were still held.
        discardConnection(failure);
        logger().debug("Processing cache read skipped for {}: {}", operation, describe(failure));
        return std::nullopt;
    }
}

void ProcessingCache::write(const std::string& operation, const std::string& recipeId, const std::string& inputHash,
                            const std::string& payload) {
    const std::string key = cacheKey(operation, recipeId, inputHash);
    try {
        std::lock_guard<std::mutex> guard(lock_);
        SqliteStatement statement = compatibleConnection().prepare(
            "INSERT INTO process_cache(\n"
            "    cache_key, operation, recipe_id, input_hash, payload, created_at\n"
            ") VALUES (?, ?, ?, ?, ?, unixepoch())\n"
            "ON CONFLICT(cache_key) DO UPDATE SET\n"
            "    operation = excluded.operation,\n"
            "    recipe_id = excluded.recipe_id,\n"
            "    input_hash = excluded.input_hash,\n"
            "    payload = excluded.payload,\n"
            "    created_at = unixepoch()\n");
        // Bind positions follow the column list; created_at has no parameter because SQLite fills
        // it in. An existing key has its row overwritten and its time renewed.
        statement.bindBlob(1, key).bind(2, operation).bind(3, recipeId).bind(4, inputHash).bindBlob(5, payload);
        statement.run();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        discardConnection(failure);
        logger().debug("Processing cache write skipped for {}: {}", operation, describe(failure));
    }
}

// Loaded on first use and kept. There is no lock of its own here: callers already hold lock_.
const SqliteSupport::BundledSchema& ProcessingCache::schema() {
    if (!schema_) {
        schema_ = SqliteSupport::loadBundledSchema(kSchemaResource, "bundled processing cache schema is missing: ");
    }
    return *schema_;
}

// A missing row gives an absent value, which equals no digest, so a database without the entry
// counts as incompatible.
std::optional<std::string> ProcessingCache::storedDigest(SqliteConnection& connection) {
    SqliteStatement query = connection.prepare("SELECT value FROM cache_meta WHERE key = ?");
    query.bind(1, kSchemaDigestKey);
    return query.step() ? query.columnNullableText(0) : std::optional<std::string>();
}

// Call with lock_ held; the reference is valid until connection_ is next reset. The digest is
// queried on each reuse as well, since another process can change the contents while device and
// inode stay the same.
SqliteConnection& ProcessingCache::compatibleConnection() {
    struct stat info {};
    const bool present = ::stat(databaseFile_.c_str(), &info) == 0;
    // Another process may have deleted and recreated the file: a connection
    // to the old one would write into a file nobody reads.
    if (connection_ && present && info.st_dev == device_ && info.st_ino == inode_ &&
        storedDigest(*connection_) == schema().sha256) {
        return *connection_;
    }
    // The old connection is closed first, because the next step may delete the files beneath it.
    connection_.reset();
    SqliteConnection opened = openOrRecreateCompatibleCache();
    // The identity is taken after opening, as the file may just have been created. connection_ is
    // set last, so a failure here leaves none stored without its device and inode.
    if (::stat(databaseFile_.c_str(), &info) != 0) {
        throw support::IoError("processing cache vanished while it was opened: " + databaseFile_.string());
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    connection_ = std::move(opened);
    return *connection_;
}

SqliteConnection ProcessingCache::openOrRecreateCompatibleCache() {
    const SqliteSupport::BundledSchema& bundled = schema();
    std::error_code error;
    const fs::file_status status = fs::status(databaseFile_, error);
    // A folder or other special file at this path is refused before the delete below can be
    // reached.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        throw support::IoError("processing cache path is not a regular file: " + databaseFile_.string());
    }
    if (fs::is_regular_file(status)) {
        try {
            SqliteConnection probe = openCacheConnection(false);
            // On a mismatch the probe goes out of scope with this block, before the database is
            // deleted.
            if (storedDigest(probe) == bundled.sha256) return probe;
        } catch (const SqliteError& failure) {
            // Other SQLite failures say nothing about the schema, so they are passed on and the
            // file, perhaps in use by another process, stays.
            if (!SqliteSupport::isSchemaIncompatible(failure)) throw;
        }
    }
    SqliteSupport::deleteDatabase(databaseFile_);
    const fs::path folder = databaseFile_.parent_path();
    fs::create_directories(folder);
    // This changes the mode of the database's parent folder, also when the caller chose the path.
    restrictToOwner(folder, 0700);
    try {
        SqliteConnection connection = openCacheConnection(true);
        restrictToOwner(databaseFile_, 0600);
        // The digest is inserted after the schema has run. If the process dies in between, the
        // next open finds no digest and builds the database again.
        connection.execute(bundled.sql);
        connection.prepare("INSERT INTO cache_meta(key, value) VALUES (?, ?)")
            .bind(1, kSchemaDigestKey)
            .bind(2, bundled.sha256)
            .run();
        return connection;
    } catch (const std::exception&) {
        try {
            SqliteSupport::deleteDatabase(databaseFile_);
        } catch (const support::IoError&) {
            // The first failure is the one that explains what went wrong.
        }
        // Rethrows the outer failure, since the inner handler has already finished.
        throw;
    }
}

SqliteConnection ProcessingCache::openCacheConnection(bool creating) const {
    SqliteConnection connection = SqliteConnection::open(databaseFile_);
    if (creating) connection.execute("PRAGMA auto_vacuum = INCREMENTAL");
    // WAL mode is stored in the file, but the other two settings belong to the connection and are
    // needed on each open. A locked database is waited for up to 5000 ms before the call fails.
    connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;");
    return connection;
}

// Takes lock_ itself, so call it without the lock. An empty connection_ makes the next access
// reopen the file, whatever device_ and inode_ still hold.
void ProcessingCache::discardConnection(const std::exception_ptr& failure) {
    std::lock_guard<std::mutex> guard(lock_);
    connection_.reset();
    if (!isIncompatible(failure)) return;
    try {
        SqliteSupport::deleteDatabase(databaseFile_);
    } catch (const support::IoError&) {
        // The next access tries again; the cache is never a reason to fail.
    }
}

}  // namespace vesk::infra

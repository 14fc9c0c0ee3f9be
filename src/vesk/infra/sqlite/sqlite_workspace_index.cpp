#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <system_error>
#include <utility>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_tokens.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/host_platform.hpp"
#include "vesk/support/paths.hpp"

namespace vesk::infra {

namespace {
// Records that hold only while nothing is written to the index after them:
// that the semantic index of a project is complete (SqliteSemanticStore), and
// that no content is left without a document. Every write transaction that
// changes a row drops them all.
constexpr const char* kNoOrphansKey = "contents.orphans.none";
constexpr const char* kDropRecordsOfAnUnchangedIndex =
    "DELETE FROM vesk_meta WHERE key GLOB 'semantic.complete.*' OR key = 'contents.orphans.none'";

using app::AppError;
using app::AppException;

constexpr const char* kSyncHint = "Run `vesk sync`.";

AppException notOpenError() {
    return AppException(AppError::Code::OPERATION_FAILED, "The workspace index is not open for writing.", kSyncHint);
}

std::filesystem::path normalizeDatabaseFile(const std::filesystem::path& databaseFile) {
    if (databaseFile.empty()) throw support::MissingValue("databaseFile");
    return std::filesystem::absolute(databaseFile).lexically_normal();
}

// The index holds the text of every document: it and the "-wal" and "-shm"
// files SQLite gives the same mode are readable by the owner only, also when
// an older version created them with the umask's mode.
void makeOwnerOnly(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return;  // opening the database reports the cause
    ::fchmod(descriptor, 0600);
    ::close(descriptor);
}

bool isRegularFile(const std::filesystem::path& file) {
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
}

SqliteSupport::BundledSchema loadSchema() {
    return SqliteSupport::loadBundledSchema(SqliteWorkspaceIndex::kSchemaResource,
                                            "bundled workspace schema is missing: ");
}

// Runs `open` on an existing index file: an AppException passes unchanged, a
// database that another process keeps busy says so, and any other failure
// means the file is no usable index.
template <class Open>
auto openingExistingIndex(Open&& open) -> decltype(open()) {
    try {
        return open();
    } catch (const AppException&) {
        throw;
    } catch (const SqliteError& error) {
        if (SqliteSupport::isBusy(error)) throw busyIndexError(std::current_exception());
        throw incompatibleIndexError(std::current_exception());
    } catch (...) {
        throw incompatibleIndexError(std::current_exception());
    }
}

// The stored digest, absent when vesk_meta or its digest row is missing.
std::optional<std::string> readStoredSchemaHash(SqliteConnection& connection) {
    auto table = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vesk_meta'");
    if (!table.step()) return std::nullopt;
    auto digest = connection.prepare("SELECT value FROM vesk_meta WHERE key = ?");
    digest.bind(1, SqliteWorkspaceIndex::kSchemaDigestKey);
    if (!digest.step()) return std::nullopt;
    return digest.columnText(0);
}

bool isCompatible(const std::optional<std::string>& storedDigest, const SqliteSupport::BundledSchema& schema) {
    return storedDigest.has_value() && *storedDigest == schema.sha256;
}

// The tables, indexes, triggers and views the carried schema creates.
const std::vector<std::string>& schemaObjectNames(const SqliteSupport::BundledSchema& schema) {
    static const std::vector<std::string> names = [&] {
        static const std::regex create(
            R"(CREATE\s+(?:UNIQUE\s+)?(?:VIRTUAL\s+)?(?:TABLE|INDEX|TRIGGER|VIEW)\s+(?:IF\s+NOT\s+EXISTS\s+)?(\w+))",
            std::regex::icase);
        std::vector<std::string> found;
        for (std::sregex_iterator it(schema.sql.begin(), schema.sql.end(), create), end; it != end; ++it) {
            found.push_back((*it)[1].str());
        }
        return found;
    }();
    return names;
}

// A digest says which schema a database was built with, not that all of it is
// still there: a table dropped behind the program's back leaves it intact.
bool hasEverySchemaObject(SqliteConnection& connection, const SqliteSupport::BundledSchema& schema) {
    auto lookup = connection.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    for (const std::string& name : schemaObjectNames(schema)) {
        lookup.reset();
        lookup.bind(1, name);
        if (!lookup.step()) return false;
    }
    return true;
}

// Runs the carried schema (from its first table on: the leading comments are not
// executed) and records its digest, all in one transaction on a new, empty database.
void applyBundledSchema(SqliteConnection& connection, const SqliteSupport::BundledSchema& schema) {
    auto start = schema.sql.find("CREATE TABLE");
    if (start == std::string::npos) throw SqliteError("bundled workspace schema contains no tables");
    connection.execute("BEGIN IMMEDIATE");
    try {
        connection.execute(schema.sql.substr(start));
        auto insert = connection.prepare("INSERT INTO vesk_meta(key, value) VALUES (?, ?)");
        insert.bind(1, SqliteWorkspaceIndex::kSchemaDigestKey).bind(2, schema.sha256).run();
        connection.execute("COMMIT");
    } catch (...) {
        if (!connection.isAutocommit()) {
            try {
                connection.execute("ROLLBACK");
            } catch (const SqliteError&) {
                // The failure being handled is the one to report; the connection is discarded by the caller.
            }
        }
        throw;
    }
}

// The write connection commits a hundred rows at a time, thousands of times in
// a large scan. In WAL mode, synchronous NORMAL syncs at checkpoints instead of
// at every commit: the database stays consistent, and a power failure can only
// lose the last commits, which the next sync makes again. The checkpoints
// themselves run on a helper thread (see SqliteLogCheckpointer). The setting
// belongs to this connection only; readers keep the defaults. So does the
// tokenizer that lets a scan hand FTS5 the tokens its workers recorded, which
// must be in place before the full-text table is first opened or created.
void configureForWriting(SqliteConnection& connection) {
    connection.execute("PRAGMA synchronous = NORMAL");
    installFullTextTokenReplay(connection);
}

// FTS5 merges its segments a little after every commit, and a scan commits
// every hundred documents: merging four segments at a time (the default), and
// all of a level at once whenever it reached sixteen, a large scan spent much
// of its time merging the same terms again and again. Merging sixteen at a
// time (the most FTS5 takes), with the all-at-once merge only past sixty-four,
// writes each term about half as often; a query reads a few more segments.
// The settings are stored in the table's own configuration, so they are set
// again wherever the table is created, and on databases made without them.
constexpr std::pair<const char*, int> kFullTextMergeSettings[] = {{"automerge", 16}, {"crisismerge", 64}};

void tuneFullTextMerging(SqliteConnection& connection) {
    for (const auto& [name, value] : kFullTextMergeSettings) {
        auto current = connection.prepare("SELECT v FROM fts_index_config WHERE k = ?");
        current.bind(1, name);
        if (current.step() && current.columnInt64(0) == value) continue;
        current.reset();
        connection.prepare("INSERT INTO fts_index(fts_index, rank) VALUES (?, ?)").bind(1, name).bind(2, value).run();
    }
}

}  // namespace

SqliteWorkspaceIndex::SqliteWorkspaceIndex()
    : SqliteWorkspaceIndex(support::PathSupport::veskDataDirectory(), support::HostPlatform::current().platformId()) {}

SqliteWorkspaceIndex::SqliteWorkspaceIndex(std::filesystem::path dataDirectory, std::string platformId)
    : sqliteVec_(std::move(dataDirectory), std::move(platformId)) {}

SqliteWorkspaceIndex::~SqliteWorkspaceIndex() { close(); }

SqliteConnection SqliteWorkspaceIndex::openConnection(const std::filesystem::path& file, bool withVectors) const {
    // The connection closes itself when any step fails. The busy wait comes
    // first: switching to WAL needs a lock that another process briefly holds
    // while its last connection checkpoints and removes the log.
    SqliteConnection connection = SqliteConnection::open(file);
    connection.execute("PRAGMA busy_timeout = 5000");
    connection.execute("PRAGMA journal_mode = WAL");
    connection.execute("PRAGMA foreign_keys = ON");
    if (withVectors) sqliteVec_.load(connection);
    return connection;
}

SqliteConnection SqliteWorkspaceIndex::openWriteConnection(const std::filesystem::path& file) const {
    SqliteConnection connection = openConnection(file);
    configureForWriting(connection);
    return connection;
}

std::optional<SqliteWorkspaceIndex::FileIdentity> SqliteWorkspaceIndex::fileIdentity(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void SqliteWorkspaceIndex::keepWriteConnection(SqliteConnection connection, const std::filesystem::path& file,
                                               const app::WriteLock::Token& token) {
    ++writeGeneration_;
    writeFileIdentity_ = fileIdentity(file);
    checkpointer_.reset();
    writeConnection_ = std::move(connection);
    checkpointer_.emplace(*writeConnection_, file);
    writeDatabaseFile_ = file;
    lastWriteDatabaseFile_ = file;
    writeToken_ = &token;
}

bool SqliteWorkspaceIndex::hasOpenWriteConnection(const std::filesystem::path& file,
                                                  const app::WriteLock::Token& token) const {
    return writeToken_ == &token && writesTo(file);
}

bool SqliteWorkspaceIndex::writesTo(const std::filesystem::path& file) const {
    return writeConnection_ && writeConnection_->isOpen() && writeDatabaseFile_ == file && isRegularFile(file) &&
           writeFileIdentity_ && fileIdentity(file) == writeFileIdentity_;
}

void SqliteWorkspaceIndex::openOrRebuildForScan(const std::filesystem::path& databaseFile,
                                                const app::WriteLock::Token& token) {
    std::lock_guard guard(mutex_);
    const std::filesystem::path file = normalizeDatabaseFile(databaseFile);
    close();

    bool rebuild = false;
    std::optional<SqliteConnection> connection;
    try {
        std::error_code statusError;
        auto status = std::filesystem::status(file, statusError);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            throw support::IoError("workspace index path is not a regular file: " + file.string());
        }
        const bool existing = std::filesystem::is_regular_file(status);
        rebuild = !existing;
        std::filesystem::create_directories(file.parent_path());
        const SqliteSupport::BundledSchema schema = loadSchema();

        if (existing) {
            makeOwnerOnly(file);
            try {
                connection = openWriteConnection(file);
            } catch (const SqliteError& error) {
                if (!SqliteSupport::isCorruptDatabase(error)) throw;
                rebuild = true;
            }
        }
        if (existing && connection) {
            try {
                rebuild = !isCompatible(readStoredSchemaHash(*connection), schema) ||
                          !hasEverySchemaObject(*connection, schema);
            } catch (const SqliteError& error) {
                if (!SqliteSupport::isSchemaIncompatible(error)) throw;
                rebuild = true;
            }
        }
        if (rebuild) {
            connection.reset();
            SqliteSupport::deleteDatabase(file);
            makeOwnerOnly(file);
            connection = openWriteConnection(file);
            applyBundledSchema(*connection, schema);
        }
        tuneFullTextMerging(*connection);
        keepWriteConnection(std::move(*connection), file, token);
        scanning_ = true;
    } catch (...) {
        connection.reset();
        if (rebuild) {
            try {
                SqliteSupport::deleteDatabase(file);
            } catch (const std::exception&) {
                // The failure that stopped the rebuild is the one to report.
            }
        }
        const std::optional<SqliteError> root = rootSqliteError(std::current_exception());
        if (root && SqliteSupport::isBusy(*root)) throw busyIndexError(std::current_exception());
        throw AppException(AppError(AppError::Code::OPERATION_FAILED,
                                    "Could not open or rebuild the workspace index database.",
                                    "Check database permissions and sqlite-vec, then run `vesk sync`."),
                           std::current_exception());
    }
}

void SqliteWorkspaceIndex::openExistingForWrite(const std::filesystem::path& databaseFile,
                                                const app::WriteLock::Token& token) {
    std::lock_guard guard(mutex_);
    const std::filesystem::path file = normalizeDatabaseFile(databaseFile);
    scanning_ = false;
    if (hasOpenWriteConnection(file, token)) return;
    close();
    if (!isRegularFile(file)) throw incompatibleIndexError();
    openingExistingIndex([&] {
        SqliteConnection connection = openWriteConnection(file);
        if (!isCompatible(readStoredSchemaHash(connection), loadSchema())) throw incompatibleIndexError();
        keepWriteConnection(std::move(connection), file, token);
    });
}

SqliteConnection SqliteWorkspaceIndex::openVerifiedReadConnection(const std::filesystem::path& databaseFile) const {
    return openVerifiedRead(databaseFile, true);
}

SqliteConnection SqliteWorkspaceIndex::openVerifiedTextReadConnection(const std::filesystem::path& databaseFile) const {
    return openVerifiedRead(databaseFile, false);
}

SqliteConnection SqliteWorkspaceIndex::openVerifiedRead(const std::filesystem::path& databaseFile,
                                                        bool withVectors) const {
    const std::filesystem::path file = normalizeDatabaseFile(databaseFile);
    if (!isRegularFile(file)) throw incompatibleIndexError();
    return openingExistingIndex([&] {
        SqliteConnection connection = openConnection(file, withVectors);
        if (!isCompatible(readStoredSchemaHash(connection), loadSchema())) throw incompatibleIndexError();
        return connection;
    });
}

void SqliteWorkspaceIndex::throwIfDamaged(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const app::IndexDamaged&) {
        throw;
    } catch (const SqliteError& error) {
        // Another process held the database past the wait: nothing is damaged.
        if (SqliteSupport::isBusy(error)) throw busyIndexError(failure);
    } catch (...) {
    }
    const std::optional<SqliteError> root = rootSqliteError(failure);
    if (!root || !SqliteSupport::isSchemaIncompatible(*root)) return;
    std::lock_guard guard(mutex_);
    if (!lastWriteDatabaseFile_) return;
    if (!SqliteSupport::isCorruptDatabase(*root)) {
        // "no such table" is damage only when the database lacks part of the
        // carried schema; otherwise the statement itself was wrong.
        bool missing = false;
        try {
            SqliteConnection probe = openConnection(*lastWriteDatabaseFile_);
            missing = !hasEverySchemaObject(probe, loadSchema());
        } catch (const std::exception&) {
            missing = false;
        }
        if (!missing) return;
    }
    // Only a scan builds the index again; without it, deleting the file would
    // lose every embedding until the next sync, which rebuilds it anyway.
    if (!scanning_) throw incompatibleIndexError(failure);
    // The index is derived from the user's files, and a damaged one only keeps
    // failing: it goes, and the next scan builds it anew. The caller holds the
    // write lock, so no other writer is using it.
    const std::optional<std::filesystem::path> file = lastWriteDatabaseFile_;
    close();
    if (file) {
        try {
            SqliteSupport::deleteDatabase(*file);
        } catch (const std::exception&) {
            // Opening it for the next scan finds the damage again.
        }
    }
    throw app::IndexDamaged(incompatibleIndexError(failure).error(), failure);
}

void SqliteWorkspaceIndex::close() {
    std::lock_guard guard(mutex_);
    ++writeGeneration_;
    checkpointer_.reset();
    writeConnection_.reset();
    writeDatabaseFile_.reset();
    writeToken_ = nullptr;
    writeFileIdentity_.reset();
}

SqliteConnection& SqliteWorkspaceIndex::requireWriteConnection() {
    std::lock_guard guard(mutex_);
    if (!writeConnection_ || !writeConnection_->isOpen() || !writeDatabaseFile_ || !isRegularFile(*writeDatabaseFile_)) {
        throw notOpenError();
    }
    return *writeConnection_;
}

void SqliteWorkspaceIndex::beginTransaction(SqliteConnection& connection) {
    // IMMEDIATE takes the write lock at once, so the busy timeout applies here
    // rather than in the middle of the work.
    ++writeGeneration_;
    connection.execute("BEGIN IMMEDIATE");
    changesAtBegin_ = connection.totalChanges();
}

void SqliteWorkspaceIndex::commitTransaction(SqliteConnection& connection) {
    if (connection.totalChanges() != changesAtBegin_) {
        connection.execute(kDropRecordsOfAnUnchangedIndex);
    }
    connection.execute("COMMIT");
}

void SqliteWorkspaceIndex::keepChangesSoFar(SqliteConnection& connection) {
    changesAtBegin_ = connection.totalChanges();
}

void SqliteWorkspaceIndex::rollbackAfterFailure(SqliteConnection& connection) noexcept {
    // Some errors end the transaction themselves; only an open one is rolled back.
    if (!connection.isAutocommit()) {
        try {
            connection.execute("ROLLBACK");
        } catch (...) {
            // The failure being handled is the one to report.
        }
    }
    if (!connection.isAutocommit() && writeConnection_ && &connection == &*writeConnection_) {
        // Still inside a transaction: the connection cannot be trusted for the next write.
        close();
    }
}

void SqliteWorkspaceIndex::clearMatchingRowsInBatches(std::string_view table, std::string_view where,
                                                      const std::vector<std::string>& parameters) {
    const std::string sql = "DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT rowid FROM " +
                            std::string(table) + " WHERE " + std::string(where) + " LIMIT " +
                            std::to_string(kBatchSize) + ")";
    std::lock_guard guard(mutex_);
    while (true) {
        std::int64_t deleted = executeTransaction([&](SqliteConnection& connection) {
            connection.prepare(sql).bindStringParameters(1, parameters).run();
            return connection.changes();
        });
        if (deleted == 0) break;
    }
}

// Emptying the biggest tables row by row costs about as much as filling them:
// FTS5 re-reads and re-tokenises every deleted row, and every deleted document
// fires its triggers and reference checks. Dropping the tables and creating
// them again from the very statements stored for them (with their indexes and
// triggers) empties them in one short transaction that writes little more
// than the free-page list: a reader sees all the rows or none, never a broken
// table, and every schema object comes back with exactly its text. Reference
// checks are off for that transaction only, so dropping a referenced table
// does not delete it row by row first; the tables that refer to these are
// already empty.
void SqliteWorkspaceIndex::emptyTablesAtOnce(const std::vector<std::string>& tables) {
    SqliteConnection& connection = requireWriteConnection();
    connection.execute("PRAGMA foreign_keys = OFF");
    try {
        executeTransaction([&](SqliteConnection& connection) {
            std::vector<std::string> statements;
            auto objects = connection.prepare("SELECT sql FROM sqlite_master WHERE tbl_name IN (" +
                                              parameterMarkers(tables.size()) +
                                              ") AND sql IS NOT NULL ORDER BY rowid");
            objects.bindStringParameters(1, tables);
            while (objects.step()) statements.push_back(objects.columnText(0));
            objects.reset();
            // Dropping a table changes no row as SQLite counts them.
            connection.execute(kDropRecordsOfAnUnchangedIndex);
            for (const std::string& table : tables) connection.execute("DROP TABLE " + table);
            for (const std::string& statement : statements) connection.execute(statement);
            if (std::find(tables.begin(), tables.end(), "fts_index") != tables.end()) tuneFullTextMerging(connection);
        });
    } catch (...) {
        restoreForeignKeys(connection);
        throw;
    }
    restoreForeignKeys(connection);
}

void SqliteWorkspaceIndex::restoreForeignKeys(SqliteConnection& connection) noexcept {
    try {
        connection.execute("PRAGMA foreign_keys = ON");
    } catch (...) {
        // A connection that cannot check references again must not write any more.
        close();
    }
}

void SqliteWorkspaceIndex::resetForFullScan() {
    std::lock_guard guard(mutex_);
    requireWriteConnection();
    try {
        // Dependants first, so the restricting reference from documents to contents never blocks.
        for (const char* table : {"vectors", "embeddings", "chunks"}) clearMatchingRowsInBatches(table, "1 = 1", {});
        emptyTablesAtOnce({"fts_index", "documents", "contents"});
        executeTransaction([](SqliteConnection& connection) {
            connection.prepare("DELETE FROM vesk_meta WHERE key <> ?").bind(1, kSchemaDigestKey).run();
        });
    } catch (const SqliteError&) {
        throw AppException(AppError(AppError::Code::OPERATION_FAILED,
                                    "Could not clear the workspace index for a full scan.",
                                    "Run `vesk sync` after fixing the database."),
                           std::current_exception());
    }
}

int SqliteWorkspaceIndex::cleanOrphans() {
    std::lock_guard guard(mutex_);
    try {
        return executeTransaction([this](SqliteConnection& connection) {
            auto cleaned = connection.prepare("SELECT 1 FROM vesk_meta WHERE key = ?");
            cleaned.bind(1, kNoOrphansKey);
            if (cleaned.step()) return 0;
            cleaned.reset();
            // The orphans are found on the content_hash index, which is all
            // the test needs: scanning the table itself reads every body.
            connection
                .prepare("DELETE FROM contents WHERE rowid IN (SELECT c.rowid FROM contents AS c WHERE NOT EXISTS "
                         "(SELECT 1 FROM documents AS d WHERE d.content_hash = c.content_hash))")
                .run();
            const int removed = static_cast<int>(connection.changes());
            connection
                .prepare("INSERT INTO vesk_meta(key, value, updated_at) VALUES (?, 'true', CURRENT_TIMESTAMP) "
                         "ON CONFLICT(key) DO UPDATE SET updated_at = CURRENT_TIMESTAMP")
                .bind(1, kNoOrphansKey)
                .run();
            // No document waited for what went with them, so a record that
            // the semantic index is complete still holds.
            keepChangesSoFar(connection);
            return removed;
        });
    } catch (const SqliteError&) {
        throw AppException(AppError(AppError::Code::OPERATION_FAILED, "Could not clean orphaned index records.", kSyncHint),
                           std::current_exception());
    }
}

bool SqliteWorkspaceIndex::hasActiveRecipe(const std::string& recipeKey, const std::string& recipeId) {
    requireNonBlank(recipeKey, "recipe key");
    requireRecipeId(recipeId);
    std::lock_guard guard(mutex_);
    auto query = requireWriteConnection().prepare("SELECT value FROM vesk_meta WHERE key = ?");
    query.bind(1, recipeKey);
    return query.step() && query.columnText(0) == recipeId;
}

void SqliteWorkspaceIndex::publishActiveRecipe(SqliteConnection& connection, const std::string& recipeKey,
                                               const std::string& recipeId) {
    requireNonBlank(recipeKey, "recipe key");
    requireRecipeId(recipeId);
    connection
        .prepare("INSERT INTO vesk_meta(key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP")
        .bind(1, recipeKey)
        .bind(2, recipeId)
        .run();
}

// The stores work on the write connection, so each call holds the index lock
// for its whole duration; the read queries open their own connections.

std::vector<app::WorkspaceIndex::DocumentSnapshot> SqliteWorkspaceIndex::documentSnapshots() {
    std::lock_guard guard(mutex_);
    return intact([&] { return documentStore_.documentSnapshots(); });
}

void SqliteWorkspaceIndex::visitDocumentSnapshots(const SnapshotVisitor& visit) {
    std::lock_guard guard(mutex_);
    documentStore_.visitDocumentSnapshots(visit);
}

app::WorkspaceIndex::DocumentScanReport SqliteWorkspaceIndex::applyScan(
    const DocumentWriteSource& writes, const std::vector<std::int64_t>& removedDocumentIds, int unchangedCount,
    const ScanProgress& progress) {
    std::lock_guard guard(mutex_);
    return intact([&] { return documentStore_.applyScan(writes, removedDocumentIds, unchangedCount, progress); });
}

void SqliteWorkspaceIndex::rebuildLexicalIndexForRecipe(const std::string& recipeId) {
    std::lock_guard guard(mutex_);
    intact([&] { return documentStore_.rebuildLexicalIndexForRecipe(recipeId); });
}

void SqliteWorkspaceIndex::invalidateExtractionForRecipeChanges(const std::map<domain::FileType, std::string>& desired) {
    std::lock_guard guard(mutex_);
    intact([&] { return documentStore_.invalidateExtractionForRecipeChanges(desired); });
}

std::vector<app::WorkspaceIndex::ExtractionWork> SqliteWorkspaceIndex::extractionWork() {
    std::lock_guard guard(mutex_);
    return intact([&] { return documentStore_.extractionWork(); });
}

void SqliteWorkspaceIndex::publishExtraction(std::int64_t documentId, const std::string& contentHash,
                                             const std::string& body) {
    std::lock_guard guard(mutex_);
    intact([&] { return documentStore_.publishExtraction(documentId, contentHash, body); });
}

void SqliteWorkspaceIndex::failExtraction(std::int64_t documentId) {
    std::lock_guard guard(mutex_);
    intact([&] { return documentStore_.failExtraction(documentId); });
}

void SqliteWorkspaceIndex::resetSemanticIndexForRecipe(const std::string& recipeId) {
    std::lock_guard guard(mutex_);
    intact([&] { return semanticStore_.resetSemanticIndexForRecipe(recipeId); });
}

std::int64_t SqliteWorkspaceIndex::chunkingWorkCount(const std::vector<std::string>& projects) {
    std::lock_guard guard(mutex_);
    return intact([&] { return semanticStore_.chunkingWorkCount(projects); });
}

std::vector<app::WorkspaceIndex::ChunkingWork> SqliteWorkspaceIndex::chunkingWorkPage(
    const std::vector<std::string>& projects, const std::optional<std::string>& afterContentHash, std::size_t limit) {
    std::lock_guard guard(mutex_);
    return intact([&] { return semanticStore_.chunkingWorkPage(projects, afterContentHash, limit); });
}

void SqliteWorkspaceIndex::writeChunks(const std::string& contentHash, const std::vector<ChunkWrite>& chunks) {
    std::lock_guard guard(mutex_);
    intact([&] { return semanticStore_.writeChunks(contentHash, chunks); });
}

std::int64_t SqliteWorkspaceIndex::embeddingWorkCount(const std::vector<std::string>& projects) {
    std::lock_guard guard(mutex_);
    return intact([&] { return semanticStore_.embeddingWorkCount(projects); });
}

bool SqliteWorkspaceIndex::semanticIndexComplete(const std::vector<std::string>& projects) {
    std::lock_guard guard(mutex_);
    return intact([&] { return semanticStore_.semanticIndexComplete(projects); });
}

bool SqliteWorkspaceIndex::recordSemanticIndexComplete(const std::vector<std::string>& projects) {
    std::lock_guard guard(mutex_);
    return intact([&] { return semanticStore_.recordSemanticIndexComplete(projects); });
}

std::vector<app::WorkspaceIndex::EmbeddingWork> SqliteWorkspaceIndex::embeddingWorkPage(
    const std::vector<std::string>& projects, const std::optional<EmbeddingWork>& after, std::size_t limit) {
    std::lock_guard guard(mutex_);
    return intact([&] { return semanticStore_.embeddingWorkPage(projects, after, limit); });
}

void SqliteWorkspaceIndex::writeEmbeddings(const std::vector<EmbeddingWrite>& embeddings) {
    std::lock_guard guard(mutex_);
    intact([&] { return semanticStore_.writeEmbeddings(embeddings); });
}

std::vector<app::WorkspaceIndex::SearchHit> SqliteWorkspaceIndex::lexicalSearch(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects,
    const domain::LexicalQuery& query, int limit) {
    return queries_.lexicalSearch(databaseFile, projects, query, limit);
}

std::vector<app::WorkspaceIndex::SearchHit> SqliteWorkspaceIndex::vectorSearch(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects,
    const std::vector<float>& embedding, int limit) {
    return queries_.vectorSearch(databaseFile, projects, embedding, limit);
}

std::vector<app::WorkspaceIndex::ChunkRead> SqliteWorkspaceIndex::chunks(const std::filesystem::path& databaseFile,
                                                                         const std::vector<std::string>& contentHashes) {
    return queries_.chunks(databaseFile, contentHashes);
}

std::optional<app::WorkspaceIndex::DocumentRead> SqliteWorkspaceIndex::findDocument(
    const std::filesystem::path& databaseFile, const std::string& project, const std::string& path,
    std::int64_t maxInlineBodyBytes) {
    return queries_.findDocument(databaseFile, project, path, maxInlineBodyBytes);
}

std::vector<app::WorkspaceIndex::DocumentRead> SqliteWorkspaceIndex::readMatchingDocuments(
    const std::filesystem::path& databaseFile, const std::string& project,
    const std::function<bool(std::string_view)>& pathMatches, std::int64_t maxInlineBodyBytes) {
    return queries_.readMatchingDocuments(databaseFile, project, pathMatches, maxInlineBodyBytes);
}

std::vector<app::WorkspaceIndex::DocumentRead> SqliteWorkspaceIndex::findReadyDocumentsByDocId(
    const std::filesystem::path& databaseFile, const std::string& docId, std::int64_t maxInlineBodyBytes) {
    return queries_.findReadyDocumentsByDocId(databaseFile, docId, maxInlineBodyBytes);
}

std::vector<app::WorkspaceIndex::DocumentRead> SqliteWorkspaceIndex::listDocuments(
    const std::filesystem::path& databaseFile, const std::string& project,
    const std::optional<std::string>& pathPrefix) {
    return queries_.listDocuments(databaseFile, project, pathPrefix);
}

std::map<std::string, app::WorkspaceIndex::ProjectStats> SqliteWorkspaceIndex::projectStats(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects) {
    return queries_.projectStats(databaseFile, projects);
}

std::map<std::string, app::WorkspaceIndex::StatusCounts> SqliteWorkspaceIndex::projectStatusCounts(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects) {
    const std::vector<std::string> names = uniqueNonBlankStrings(projects);
    {
        // A read never waits for a write: with the write connection busy on
        // another thread, or inside a transaction whose changes are not yet
        // committed, the counts come from a connection of their own. The
        // write connection verified the schema when it opened.
        std::unique_lock guard(mutex_, std::try_to_lock);
        const std::filesystem::path file = normalizeDatabaseFile(databaseFile);
        if (guard.owns_lock() && writesTo(file) && writeConnection_->isAutocommit()) {
            return SqliteIndexQueries::projectStatusCounts(*writeConnection_, names);
        }
    }
    return queries_.projectStatusCounts(databaseFile, names);
}

}  // namespace vesk::infra

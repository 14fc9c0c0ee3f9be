// SqliteWorkspaceIndex: the WorkspaceIndex port on SQLite. Owns the life of the
// index database (pragmas and sqlite-vec on every connection, digest check or
// rebuild from the carried schema, the single write connection, transactions,
// fresh verified readers) and forwards to the document store, semantic store
// and read queries. Every write-side operation holds the re-entrant index lock
// throughout; read operations take no lock and may run beside writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/domain/document/file_type.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_document_store.hpp"
#include "vesk/infra/sqlite/sqlite_index_queries.hpp"
#include "vesk/infra/sqlite/sqlite_log_checkpointer.hpp"
#include "vesk/infra/sqlite/sqlite_semantic_store.hpp"
#include "vesk/infra/sqlite/sqlite_support.hpp"
#include "vesk/infra/sqlite/sqlite_vec_extension.hpp"

namespace vesk::infra {

class SqliteWorkspaceIndex final : public app::WorkspaceIndex {
public:
    static constexpr std::string_view kSchemaResource = "/db/schema.sql";
    static constexpr std::string_view kSchemaDigestKey = "database.schema.sha256";
    static constexpr int kBatchSize = 100;
    static constexpr std::size_t kEmbeddingDimensions = 768;

    // The data directory of the user (where sqlite-vec is written) and the host platform.
    SqliteWorkspaceIndex();
    SqliteWorkspaceIndex(std::filesystem::path dataDirectory, std::string platformId);
    ~SqliteWorkspaceIndex() override;

    const std::filesystem::path& dataDirectory() const { return sqliteVec_.dataDirectory(); }
    const std::string& platformId() const { return sqliteVec_.platformId(); }

    // --- Lifecycle operations of the index port ---

    // Closes any write connection, then opens `databaseFile` for writing: a
    // missing file is created, one that is corrupt or carries another schema
    // digest is deleted with its companions and rebuilt empty.
    void openOrRebuildForScan(const std::filesystem::path& databaseFile, const app::WriteLock::Token& token) override;
    // Keeps the write connection when it is open on the same file under the same
    // token; otherwise opens the existing database, never creating or rebuilding it.
    void openExistingForWrite(const std::filesystem::path& databaseFile, const app::WriteLock::Token& token) override;
    // Empties every table in committed batches and drops all metadata but the digest.
    void resetForFullScan() override;
    // Deletes content bodies no document references (cascading to their chunks,
    // embeddings and vectors) and returns how many.
    int cleanOrphans() override;
    // Closes the write connection, if any.
    void close() override;

    // --- Document and semantic stores, under the index lock ---

    std::vector<DocumentSnapshot> documentSnapshots() override;
    void visitDocumentSnapshots(const SnapshotVisitor& visit) override;
    using WorkspaceIndex::applyScan;
    DocumentScanReport applyScan(const DocumentWriteSource& writes,
                                 const std::vector<std::int64_t>& removedDocumentIds, int unchangedCount,
                                 const ScanProgress& progress) override;
    void rebuildLexicalIndexForRecipe(const std::string& recipeId) override;
    void invalidateExtractionForRecipeChanges(const std::map<domain::FileType, std::string>& desired) override;
    std::vector<ExtractionWork> extractionWork() override;
    void publishExtraction(std::int64_t documentId, const std::string& contentHash, const std::string& body) override;
    void failExtraction(std::int64_t documentId) override;
    void resetSemanticIndexForRecipe(const std::string& recipeId) override;
    std::int64_t chunkingWorkCount(const std::vector<std::string>& projects) override;
    std::vector<ChunkingWork> chunkingWorkPage(const std::vector<std::string>& projects,
                                               const std::optional<std::string>& afterContentHash,
                                               std::size_t limit) override;
    void writeChunks(const std::string& contentHash, const std::vector<ChunkWrite>& chunks) override;
    std::int64_t embeddingWorkCount(const std::vector<std::string>& projects) override;
    std::vector<EmbeddingWork> embeddingWorkPage(const std::vector<std::string>& projects,
                                                 const std::optional<EmbeddingWork>& after,
                                                 std::size_t limit) override;
    void writeEmbeddings(const std::vector<EmbeddingWrite>& embeddings) override;
    bool semanticIndexComplete(const std::vector<std::string>& projects) override;
    bool recordSemanticIndexComplete(const std::vector<std::string>& projects) override;

    // --- Read queries, each on its own verified connection, without the lock ---

    std::vector<SearchHit> lexicalSearch(const std::filesystem::path& databaseFile,
                                         const std::vector<std::string>& projects, const domain::LexicalQuery& query,
                                         int limit) override;
    std::vector<SearchHit> vectorSearch(const std::filesystem::path& databaseFile,
                                        const std::vector<std::string>& projects, const std::vector<float>& embedding,
                                        int limit) override;
    std::vector<ChunkRead> chunks(const std::filesystem::path& databaseFile,
                                  const std::vector<std::string>& contentHashes) override;
    std::optional<DocumentRead> findDocument(const std::filesystem::path& databaseFile, const std::string& project,
                                             const std::string& path, std::int64_t maxInlineBodyBytes) override;
    std::vector<DocumentRead> readMatchingDocuments(const std::filesystem::path& databaseFile,
                                                    const std::string& project,
                                                    const std::function<bool(std::string_view)>& pathMatches,
                                                    std::int64_t maxInlineBodyBytes) override;
    std::vector<DocumentRead> findReadyDocumentsByDocId(const std::filesystem::path& databaseFile,
                                                        const std::string& docId,
                                                        std::int64_t maxInlineBodyBytes) override;
    std::vector<DocumentRead> listDocuments(const std::filesystem::path& databaseFile, const std::string& project,
                                            const std::optional<std::string>& pathPrefix) override;
    std::map<std::string, ProjectStats> projectStats(const std::filesystem::path& databaseFile,
                                                     const std::vector<std::string>& projects) override;
    // On the write connection when it is open on the same file and idle (its
    // pages are warm from the scan that came before); otherwise on its own.
    std::map<std::string, StatusCounts> projectStatusCounts(const std::filesystem::path& databaseFile,
                                                            const std::vector<std::string>& projects) override;

    // --- Services for the stores and read queries ---

    // A new connection on an existing database whose digest matches the carried
    // schema; the caller owns (and so closes) it.
    SqliteConnection openVerifiedReadConnection(const std::filesystem::path& databaseFile) const;
    // The same without the vector extension, for reads that touch no vector
    // table: loading and checking the extension is most of a short search.
    SqliteConnection openVerifiedTextReadConnection(const std::filesystem::path& databaseFile) const;

    // Runs `work(SqliteConnection&)` in one transaction on the write connection
    // and returns its value after commit. A failure rolls back and propagates;
    // when the rollback cannot end the transaction, the write connection is dropped.
    template <class Work>
    auto executeTransaction(Work&& work) -> std::invoke_result_t<Work&, SqliteConnection&>;

    // When `failure` shows the database damaged (corrupt pages, a table gone):
    // under a scan, closes and deletes it and throws app::IndexDamaged; under
    // any other writer, throws the incompatible-index failure and leaves the
    // file for the next scan to rebuild. When it shows the
    // database held by another process past the wait, throws the busy failure;
    // otherwise returns.
    void throwIfDamaged(const std::exception_ptr& failure);
    // The write connection, or the not-open failure when there is none or its
    // file is gone. Use it only while holding the index lock (port operations do).
    SqliteConnection& requireWriteConnection();

    // Deletes the rows of `table` matching `where` in committed batches of 100.
    // Both texts are constants of the program, never user input.
    void clearMatchingRowsInBatches(std::string_view table, std::string_view where,
                                    const std::vector<std::string>& parameters);
    // Empties the tables in one transaction: each is dropped and created again,
    // with its indexes and triggers, from the statements stored for them. The
    // tables referring to them must be empty. Constant names only.
    void emptyTablesAtOnce(const std::vector<std::string>& tables);

    // The file the write connection is open on, if any. Read under the index lock.
    const std::optional<std::filesystem::path>& writeDatabaseFile() const { return writeDatabaseFile_; }

    // Changes whenever a write connection opens or closes and whenever a
    // write transaction begins: equal values tell that this process wrote
    // nothing through the index in between. Read under the index lock.
    std::uint64_t writeGeneration() const { return writeGeneration_; }

    // Every write transaction that changes a row drops the records that hold
    // only while the index is unchanged (the semantic index of a project is
    // complete; no content is left without a document), whichever store
    // wrote it. Inside a transaction whose changes leave those records true,
    // such as the one that writes them, this keeps the rows changed so far
    // from counting as a change.
    void keepChangesSoFar(SqliteConnection& connection);

    // True when vesk_meta holds exactly `recipeId` under `recipeKey`.
    bool hasActiveRecipe(const std::string& recipeKey, const std::string& recipeId);
    // Upserts the key inside the caller's transaction.
    static void publishActiveRecipe(SqliteConnection& connection, const std::string& recipeKey,
                                    const std::string& recipeId);

    // Validation and encoding helpers shared by the stores and queries.
    static void requireNonBlank(std::optional<std::string_view> value, std::string_view label);
    static void requireRecipeId(std::optional<std::string_view> value);
    static void requireSingleRowUpdated(std::int64_t updatedRows, std::string_view label);
    static void validateEmbeddingVector(const std::vector<float>& vector);
    static void validateEmbeddingVector(const std::shared_ptr<const std::vector<float>>& vector);
    // Without duplicates, in first-seen order; a blank entry fails (label "project").
    static std::vector<std::string> uniqueNonBlankStrings(const std::vector<std::string>& values);
    // n question marks joined by ",".
    static std::string parameterMarkers(std::size_t count);
    // Every white-space character of the product's set, as UTF-8: the second
    // argument of SQL trim(), so a query calls a body blank exactly when the
    // chunker does.
    static const std::string& whiteSpaceCharacters();
    // The FileType whose name is the stored text upper-cased (root locale).
    static domain::FileType parseFileType(std::string_view storedText);
    // Each float as IEEE 754 single precision, little-endian, in order.
    static std::string serializeVectorAsBinary(const std::vector<float>& vector);

private:
    // Runs a write-side port operation, turning damage it meets into IndexDamaged.
    template <class Work>
    auto intact(Work&& work) -> decltype(work()) {
        try {
            return work();
        } catch (...) {
            throwIfDamaged(std::current_exception());
            throw;
        }
    }
    SqliteConnection openConnection(const std::filesystem::path& file, bool withVectors = true) const;
    // A connection that is to become the write connection, set up for writing
    // before it first touches a table.
    SqliteConnection openWriteConnection(const std::filesystem::path& file) const;
    SqliteConnection openVerifiedRead(const std::filesystem::path& databaseFile, bool withVectors) const;
    bool hasOpenWriteConnection(const std::filesystem::path& file, const app::WriteLock::Token& token) const;
    // The write connection is open on this very file (not one put in its place).
    bool writesTo(const std::filesystem::path& file) const;
    void keepWriteConnection(SqliteConnection connection, const std::filesystem::path& file,
                             const app::WriteLock::Token& token);
    void beginTransaction(SqliteConnection& connection);
    void commitTransaction(SqliteConnection& connection);
    void rollbackAfterFailure(SqliteConnection& connection) noexcept;

    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    static std::optional<FileIdentity> fileIdentity(const std::filesystem::path& file);
    void restoreForeignKeys(SqliteConnection& connection) noexcept;

    SqliteVecExtension sqliteVec_;
    mutable std::recursive_mutex mutex_;
    std::optional<SqliteConnection> writeConnection_;
    // Declared after the connection it serves, so it is gone first.
    std::optional<SqliteLogCheckpointer> checkpointer_;
    std::optional<std::filesystem::path> writeDatabaseFile_;
    // The file of the last write connection, kept after it closes, so damage
    // found by a failed transaction (which may drop the connection) can still
    // be discarded.
    std::optional<std::filesystem::path> lastWriteDatabaseFile_;
    // Whether the work since the last open is a scan's, which builds the
    // index anew when it finds it damaged; every other writer leaves the
    // file where it is and reports the damage.
    bool scanning_ = false;
    // Kept only to recognise the same holder again; never used to release the lock.
    const app::WriteLock::Token* writeToken_ = nullptr;
    // A token address can be reused by the next token once the first is gone, so
    // the reuse check also requires the very file the connection was opened on.
    std::optional<FileIdentity> writeFileIdentity_;
    std::uint64_t writeGeneration_ = 0;
    std::int64_t changesAtBegin_ = 0;

    SqliteDocumentStore documentStore_{*this};
    SqliteSemanticStore semanticStore_{*this};
    SqliteIndexQueries queries_{*this};
};

template <class Work>
auto SqliteWorkspaceIndex::executeTransaction(Work&& work) -> std::invoke_result_t<Work&, SqliteConnection&> {
    using Result = std::invoke_result_t<Work&, SqliteConnection&>;
    std::lock_guard guard(mutex_);
    SqliteConnection& connection = requireWriteConnection();
    beginTransaction(connection);
    try {
        if constexpr (std::is_void_v<Result>) {
            work(connection);
            commitTransaction(connection);
        } else {
            Result value = work(connection);
            commitTransaction(connection);
            return value;
        }
    } catch (...) {
        rollbackAfterFailure(connection);
        throwIfDamaged(std::current_exception());
        throw;
    }
}

}  // namespace vesk::infra

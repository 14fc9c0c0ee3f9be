// SqliteDocumentStore: the document side of the workspace index. Applies scans
// in batches (metadata-only touches for unchanged content), keeps bodies
// content-addressed, lists and records extraction work, re-queues documents on
// extraction recipe changes and keeps fts_index on the active lexical recipe.
// Not synchronised itself: the owning index calls it under its index lock. Scans
// and lexical rebuilds validate and project on worker threads of their own
// while the calling thread alone uses the write connection. One file per part:
// sqlite_document_scan.cpp (applyScan), sqlite_document_snapshots.cpp (the
// visit of the stored documents), sqlite_document_extraction.cpp and
// sqlite_lexical_rebuild.cpp; sqlite_full_text_pipeline.hpp holds what scans
// and rebuilds share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

class SqliteWorkspaceIndex;

class SqliteDocumentStore {
public:
    static constexpr const char* kLexicalRecipeKey = "active.lexical_recipe_id";

    // Counts of one committed batch of a scan.
    struct DocumentBatchReport {
        int upserted = 0;
        int metadataUpdated = 0;

        std::string toString() const;
        bool operator==(const DocumentBatchReport&) const = default;
    };

    // A ready document whose full-text row is to be written.
    struct LexicalDocument {
        std::int64_t id = 0;
        std::string title;
        std::string path;
        std::string body;

        std::string toString() const;
        bool operator==(const LexicalDocument&) const = default;
    };

    // What publishing an extraction needs to know of the stored row.
    struct StoredDocument {
        std::string title;
        std::string path;
        std::optional<std::string> contentHash;
        std::string extractionStatus;  // the stored lower-case text

        std::string toString() const;
        bool operator==(const StoredDocument&) const = default;
    };

    explicit SqliteDocumentStore(SqliteWorkspaceIndex& index) : index_(index) {}
    SqliteDocumentStore(const SqliteDocumentStore&) = delete;
    SqliteDocumentStore& operator=(const SqliteDocumentStore&) = delete;

    std::vector<app::WorkspaceIndex::DocumentSnapshot> documentSnapshots();
    void visitDocumentSnapshots(const app::WorkspaceIndex::SnapshotVisitor& visit);
    app::WorkspaceIndex::DocumentScanReport applyScan(const app::WorkspaceIndex::DocumentWriteSource& writes,
                                                      const std::vector<std::int64_t>& removedDocumentIds,
                                                      int unchangedCount,
                                                      const app::WorkspaceIndex::ScanProgress& progress);
    std::vector<app::WorkspaceIndex::ExtractionWork> extractionWork();
    void publishExtraction(std::int64_t documentId, const std::string& contentHash, const std::string& body);
    void failExtraction(std::int64_t documentId);
    void invalidateExtractionForRecipeChanges(const std::map<domain::FileType, std::string>& desired);
    void rebuildLexicalIndexForRecipe(const std::string& recipeId);

private:
    static StoredDocument readStoredDocument(SqliteConnection& connection, std::int64_t documentId);
    static void publishDocumentExtraction(SqliteConnection& connection, std::int64_t documentId,
                                          const std::string& contentHash, const std::string& body);
    void invalidateExtractionForRecipeChange(const std::string& recipeKey, const std::string& recipeId,
                                             const std::vector<std::string>& fileTypes);
    void writeMissingLexicalRows();
    // Visits every document in id order through helper connections, each
    // reading stripes of ids ahead of this thread; false (having visited
    // nothing) when the index is too small or its ids too sparse for that.
    // One more helper reads the full-text rows' ids into `fullTextGaps` meanwhile.
    bool visitSnapshotStripes(SqliteConnection& connection, const app::WorkspaceIndex::SnapshotVisitor& visit,
                              const std::function<void(std::int64_t, bool)>& status,
                              std::optional<std::vector<std::uint8_t>>& fullTextGaps);

    // What the write connection has seen: equal stamps mean that nothing was
    // written to the database in between, by this connection or any other.
    struct Stamp {
        const sqlite3* connection = nullptr;
        std::uint64_t generation = 0;
        std::int64_t totalChanges = 0;
        std::int64_t dataVersion = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp(SqliteConnection& connection) const;

    // The ready documents' ids, ascending, as the last visit of the stored
    // documents met them: each one's distance from the one before, seven bits
    // a byte. The next look for missing full-text rows takes them from here
    // instead of reading them again when nothing was written in between, and
    // the ids of the full-text rows too when a helper read them meanwhile.
    struct ReadyIds {
        std::vector<std::uint8_t> gaps;
        Stamp stamp;
        std::optional<std::vector<std::uint8_t>> fullTextGaps;
    };
    std::optional<ReadyIds> readyIdsSeen_;

    SqliteWorkspaceIndex& index_;
};

}  // namespace vesk::infra

// The port to the workspace index database: the write side of the sync pipeline
// (opened under the write lock), the read side of search, status, `get` and
// `project`, the records that cross it and the DocID rule. Implementations
// serialise write-side calls on one write connection; read-side calls use their
// own connections and may run in parallel with anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/domain/document/file_type.hpp"
#include "vesk/domain/search/lexical_query.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {

// Raised by a write-side operation that found the index database damaged while
// working on it (pages that do not read back, a table gone under an intact
// digest). The index has already discarded the damaged file, so a scan that
// starts again builds a fresh one; any other writer reports the failure.
class IndexDamaged : public AppException {
public:
    using AppException::AppException;
};

class WorkspaceIndex {
public:
    // Records check nothing on construction; the index validates what it receives.

    // One scanned document to store.
    struct DocumentWrite {
        std::string project;
        std::string path;
        std::optional<std::string> sourceHash;   // absent when the file was unreadable
        std::optional<std::string> contentHash;  // present exactly when the document is ready
        std::string title;
        std::int64_t modifiedTimeNs = 0;
        std::int64_t sizeBytes = 0;
        domain::FileType fileType = domain::FileType::TEXT;
        domain::ExtractionStatus status = domain::ExtractionStatus::READY;
        std::optional<std::string> body;  // the searchable text of a ready document

        std::string toString() const;
        bool operator==(const DocumentWrite&) const = default;
    };

    // Stored file metadata of one document, for change detection.
    struct DocumentSnapshot {
        std::int64_t id = 0;
        std::string project;
        std::string path;
        std::int64_t modifiedTimeNs = 0;
        std::int64_t sizeBytes = 0;

        std::string toString() const;
        bool operator==(const DocumentSnapshot&) const = default;
    };

    // Counts of one applied scan.
    struct DocumentScanReport {
        int upserted = 0;
        int metadataUpdated = 0;
        int unchanged = 0;
        int removed = 0;

        std::string toString() const;
        bool operator==(const DocumentScanReport&) const = default;
    };

    // A pending rich or media document that needs extraction.
    struct ExtractionWork {
        std::int64_t documentId = 0;
        std::string project;
        std::string path;
        domain::FileType fileType = domain::FileType::PDF;
        std::string sourceHash;

        std::string toString() const;
        bool operator==(const ExtractionWork&) const = default;
    };

    // A ready content body that has no chunks yet.
    struct ChunkingWork {
        std::string contentHash;
        std::string body;

        std::string toString() const;
        bool operator==(const ChunkingWork&) const = default;
    };

    // One planned chunk; offsets are UTF-16 code units into the body, end exclusive.
    struct ChunkWrite {
        int index = 0;
        int charStartOffset = 0;
        int charEndOffset = 0;
        std::string body;
        int tokenCount = 0;

        std::string toString() const;
        bool operator==(const ChunkWrite&) const = default;
    };

    // A chunk of a ready document that still needs an embedding.
    struct EmbeddingWork {
        std::int64_t documentId = 0;
        std::string project;
        std::string path;
        std::string title;
        std::string contentHash;
        int chunkIndex = 0;
        std::string chunkBody;

        std::string toString() const;
        bool operator==(const EmbeddingWork&) const = default;
    };

    // One embedding to store. The vector is shared, not copied; nobody changes
    // it after handing it over. Equality compares the values, not the holder.
    struct EmbeddingWrite {
        std::int64_t documentId = 0;
        int chunkIndex = 0;
        int inputTokenCount = 0;
        std::shared_ptr<const std::vector<float>> vector;

        std::string toString() const;
        bool operator==(const EmbeddingWrite& other) const;
    };

    // A stored chunk read back as evidence for reranking.
    struct ChunkRead {
        std::string contentHash;
        int index = 0;
        std::string body;
        int charStartOffset = 0;
        int charEndOffset = 0;

        std::string toString() const;
        bool operator==(const ChunkRead&) const = default;
    };

    // One retrieval hit: document-level (lexical) or chunk-level (vector).
    struct SearchHit {
        std::string project;
        std::string path;
        std::string title;
        std::string contentHash;
        std::string evidenceBody;
        std::optional<std::string> documentBody;
        std::optional<int> chunkIndex;
        std::optional<int> evidenceStartOffset;
        std::optional<int> evidenceEndOffset;
        double score = 0.0;

        // "vesk://" + project + "/" + path with backslashes turned into "/";
        // search uses it as the identity of the hit's document.
        std::string virtualPath() const;
        std::string toString() const;
        bool operator==(const SearchHit&) const = default;
    };

    // An indexed document as read for the `get` and `project` commands.
    struct DocumentRead {
        std::string project;
        std::string path;
        std::optional<std::string> contentHash;  // absent unless ready
        std::string title;
        std::int64_t sizeBytes = 0;
        std::int64_t modifiedTimeNs = 0;
        domain::FileType fileType = domain::FileType::TEXT;
        domain::ExtractionStatus status = domain::ExtractionStatus::READY;
        std::int64_t bodySizeBytes = 0;   // UTF-8 bytes of the stored body; 0 in listings
        std::optional<std::string> body;  // only within the caller's inline limit

        std::string virtualPath() const;
        std::string toString() const;
        // Keys in field order; numbers always; strings only when present and not empty.
        void writeJson(support::JsonWriter& json) const;
        bool operator==(const DocumentRead&) const = default;
    };

    // Index statistics of one project.
    struct ProjectStats {
        std::int64_t documents = 0;
        std::int64_t ready = 0;
        std::int64_t pending = 0;
        std::int64_t failed = 0;
        std::int64_t lexical = 0;
        std::int64_t chunks = 0;
        std::int64_t embeddings = 0;
        std::int64_t vectors = 0;
        std::optional<std::string> updatedAt;  // the database's UTC timestamp text
        // Every ready document's body is blank, so no chunk is to be expected.
        // Looked up only for a project with ready documents and no chunks.
        bool blankOnly = false;

        // All counts 0 and no updatedAt: a project without a statistics row.
        static ProjectStats empty() { return {}; }
        std::string toString() const;
        void writeJson(support::JsonWriter& json) const;
        bool operator==(const ProjectStats&) const = default;
    };

    // How many of one project's documents stand in each extraction status.
    struct StatusCounts {
        std::int64_t ready = 0;
        std::int64_t pending = 0;
        std::int64_t failed = 0;

        std::string toString() const;
        bool operator==(const StatusCounts&) const = default;
    };

    // Receives the running number of writes and removals applied so far.
    using ScanProgress = std::function<void(std::int64_t applied)>;

    // The writes of one scan in order. A source may keep the bodies outside
    // memory, so a scan never has to hold the whole corpus; `at` builds the
    // record afresh on each call and may be called from several threads at once.
    class DocumentWriteSource {
    public:
        DocumentWriteSource() = default;
        virtual ~DocumentWriteSource() = default;
        DocumentWriteSource(const DocumentWriteSource&) = delete;
        DocumentWriteSource& operator=(const DocumentWriteSource&) = delete;

        virtual std::size_t size() const = 0;
        virtual DocumentWrite at(std::size_t index) const = 0;
    };

    // A source over writes already in memory; it views, never copies, the list.
    class DocumentWriteSpan final : public DocumentWriteSource {
    public:
        explicit DocumentWriteSpan(const std::vector<DocumentWrite>& writes) : writes_(writes) {}
        std::size_t size() const override { return writes_.size(); }
        DocumentWrite at(std::size_t index) const override { return writes_.at(index); }

    private:
        const std::vector<DocumentWrite>& writes_;
    };

    // The DocID users see and type: "@" + the first six characters of the
    // content hash; absent for an absent hash or one shorter than six.
    static std::optional<std::string> docId(const std::optional<std::string>& contentHash);

    WorkspaceIndex() = default;
    virtual ~WorkspaceIndex() = default;
    WorkspaceIndex(const WorkspaceIndex&) = delete;
    WorkspaceIndex& operator=(const WorkspaceIndex&) = delete;

    // Write side. The two open operations demand the proof that the caller holds
    // the workspace write lock; every other write-side operation works on the
    // write connection the last successful open established.

    // Closes any write connection, then opens the file, creating it when missing
    // and rebuilding it empty when it carries another schema.
    virtual void openOrRebuildForScan(const std::filesystem::path& databaseFile, const WriteLock::Token& token) = 0;
    // Reuses the write connection of the same file and token; otherwise opens the
    // existing database, never creating or rebuilding it.
    virtual void openExistingForWrite(const std::filesystem::path& databaseFile, const WriteLock::Token& token) = 0;
    // Removes every document, content, chunk, embedding, vector and full-text row
    // and all metadata except the schema digest.
    virtual void resetForFullScan() = 0;
    // Every indexed document, ordered by project, then path.
    virtual std::vector<DocumentSnapshot> documentSnapshots() = 0;
    // One stored document as the index reads it; the texts stay valid only
    // for the call that receives it.
    struct DocumentSnapshotView {
        std::int64_t id = 0;
        std::string_view project;
        std::string_view path;
        std::int64_t modifiedTimeNs = 0;
        std::int64_t sizeBytes = 0;
    };
    // The same documents one at a time, so that a caller keeping less than
    // the whole list never holds it all at once (nor a copy of each text it
    // only compares), in whatever order the index reads them fastest: the
    // caller orders what it keeps.
    using SnapshotVisitor = std::function<void(const DocumentSnapshotView&)>;
    virtual void visitDocumentSnapshots(const SnapshotVisitor& visit) {
        for (const DocumentSnapshot& snapshot : documentSnapshots()) {
            visit({snapshot.id, snapshot.project, snapshot.path, snapshot.modifiedTimeNs, snapshot.sizeBytes});
        }
    }
    // Stores the writes, then removes the ids; `progress` follows each batch.
    virtual DocumentScanReport applyScan(const DocumentWriteSource& writes,
                                         const std::vector<std::int64_t>& removedDocumentIds, int unchangedCount,
                                         const ScanProgress& progress) = 0;
    DocumentScanReport applyScan(const std::vector<DocumentWrite>& writes,
                                 const std::vector<std::int64_t>& removedDocumentIds, int unchangedCount,
                                 const ScanProgress& progress) {
        return applyScan(DocumentWriteSpan(writes), removedDocumentIds, unchangedCount, progress);
    }
    virtual void rebuildLexicalIndexForRecipe(const std::string& recipeId) = 0;
    // `desired` maps each of PDF, OFFICE, EPUB, IMAGE, AUDIO and VIDEO to its
    // current extraction recipe id; AUDIO and VIDEO name the same one.
    virtual void invalidateExtractionForRecipeChanges(const std::map<domain::FileType, std::string>& desired) = 0;
    virtual std::vector<ExtractionWork> extractionWork() = 0;
    virtual void publishExtraction(std::int64_t documentId, const std::string& contentHash, const std::string& body) = 0;
    virtual void failExtraction(std::int64_t documentId) = 0;
    virtual void resetSemanticIndexForRecipe(const std::string& recipeId) = 0;
    // The two work lists are read a page at a time, so that memory does not
    // grow with the index: a count of the whole list, then pages of at most
    // `limit` items, each continuing after the last item of the one before
    // (none: from the start). Pages keep the order of the whole list; the
    // caller holds the write lock, so the list changes only by its own writes.
    virtual std::int64_t chunkingWorkCount(const std::vector<std::string>& projects) = 0;
    virtual std::vector<ChunkingWork> chunkingWorkPage(const std::vector<std::string>& projects,
                                                       const std::optional<std::string>& afterContentHash,
                                                       std::size_t limit) = 0;
    virtual void writeChunks(const std::string& contentHash, const std::vector<ChunkWrite>& chunks) = 0;
    virtual std::int64_t embeddingWorkCount(const std::vector<std::string>& projects) = 0;
    virtual std::vector<EmbeddingWork> embeddingWorkPage(const std::vector<std::string>& projects,
                                                         const std::optional<EmbeddingWork>& after,
                                                         std::size_t limit) = 0;
    virtual void writeEmbeddings(const std::vector<EmbeddingWrite>& embeddings) = 0;
    // A record that nothing of `projects` waits for chunks or embeddings lets
    // a sync with nothing to do skip both work lists, whose counts look at
    // every document and chunk. True only while such a record stands: any
    // later write to the index drops it.
    virtual bool semanticIndexComplete(const std::vector<std::string>& projects) = 0;
    // Records it, in one transaction with the check that both lists are
    // empty; returns false, recording nothing, when they are not.
    virtual bool recordSemanticIndexComplete(const std::vector<std::string>& projects) = 0;
    // The whole lists, page after page: by content hash, and by project, path
    // and chunk index.
    std::vector<ChunkingWork> chunkingWork(const std::vector<std::string>& projects);
    std::vector<EmbeddingWork> embeddingWork(const std::vector<std::string>& projects);
    // Deletes content bodies no document references; returns their number.
    virtual int cleanOrphans() = 0;
    // Closes the write connection, if any.
    virtual void close() = 0;

    // Read side: each call opens its own connection on `databaseFile`, checks the
    // schema, and closes it before returning. Project and hash lists are reduced
    // to distinct entries in first-seen order; a blank entry is refused.

    virtual std::vector<SearchHit> lexicalSearch(const std::filesystem::path& databaseFile,
                                                 const std::vector<std::string>& projects,
                                                 const domain::LexicalQuery& query, int limit) = 0;
    virtual std::vector<SearchHit> vectorSearch(const std::filesystem::path& databaseFile,
                                                const std::vector<std::string>& projects,
                                                const std::vector<float>& embedding, int limit) = 0;
    virtual std::vector<ChunkRead> chunks(const std::filesystem::path& databaseFile,
                                          const std::vector<std::string>& contentHashes) = 0;
    virtual std::optional<DocumentRead> findDocument(const std::filesystem::path& databaseFile,
                                                     const std::string& project, const std::string& path,
                                                     std::int64_t maxInlineBodyBytes) = 0;
    // The documents of `project` whose path `pathMatches` accepts, whatever
    // their status, ordered by path, each as findDocument reads it. An index
    // reads them in one pass on one connection; this form serves one that cannot.
    virtual std::vector<DocumentRead> readMatchingDocuments(const std::filesystem::path& databaseFile,
                                                            const std::string& project,
                                                            const std::function<bool(std::string_view)>& pathMatches,
                                                            std::int64_t maxInlineBodyBytes) {
        std::vector<DocumentRead> found;
        for (const DocumentRead& listed : listDocuments(databaseFile, project, std::string())) {
            if (!pathMatches(listed.path)) continue;
            if (auto document = findDocument(databaseFile, project, listed.path, maxInlineBodyBytes)) {
                found.push_back(std::move(*document));
            }
        }
        return found;
    }
    virtual std::vector<DocumentRead> findReadyDocumentsByDocId(const std::filesystem::path& databaseFile,
                                                                const std::string& docId,
                                                                std::int64_t maxInlineBodyBytes) = 0;
    virtual std::vector<DocumentRead> listDocuments(const std::filesystem::path& databaseFile,
                                                    const std::string& project,
                                                    const std::optional<std::string>& pathPrefix) = 0;
    virtual std::map<std::string, ProjectStats> projectStats(const std::filesystem::path& databaseFile,
                                                             const std::vector<std::string>& projects) = 0;
    // The ready, pending and failed figures of projectStats alone, which the
    // index can count from far less than the whole statistics read: one entry
    // per requested project, zeros for one without documents. Like
    // projectStats, it checks the database even for an empty list.
    virtual std::map<std::string, StatusCounts> projectStatusCounts(const std::filesystem::path& databaseFile,
                                                                    const std::vector<std::string>& projects) = 0;
};

}  // namespace vesk::app

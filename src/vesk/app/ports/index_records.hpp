// The records that cross the workspace index roles, and the DocID rule. They
// carry data only: nothing is checked on construction, the index validates what
// it receives. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/domain/document/file_type.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {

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

// The DocID users see and type: "@" + the first six characters of the
// content hash; absent for an absent hash or one shorter than six.
std::optional<std::string> docId(const std::optional<std::string>& contentHash);

}  // namespace vesk::app

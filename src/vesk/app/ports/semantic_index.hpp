// The workspace index as the embedding phase uses it: the semantic recipe,
// the chunking and embedding work lists read a page at a time, and the chunk
// and embedding writes. Calls are serialised on the one write connection the
// open established.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/ports/index_records.hpp"
#include "vesk/app/ports/write_lock.hpp"

namespace vesk::app {

class SemanticIndex {
public:
    SemanticIndex() = default;
    virtual ~SemanticIndex() = default;
    SemanticIndex(const SemanticIndex&) = delete;
    SemanticIndex& operator=(const SemanticIndex&) = delete;

    // Reuses the write connection of the same file and token; otherwise opens the
    // existing database, never creating or rebuilding it. The token proves that
    // the caller holds the workspace write lock.
    virtual void openExistingForWrite(const std::filesystem::path& databaseFile, const WriteLock::Token& token) = 0;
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
};

}  // namespace vesk::app

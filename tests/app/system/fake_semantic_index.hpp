// An in-process workspace index with the semantic side the embedding phase
// uses: documents over shared contents, chunks per content, embeddings per
// document and chunk, the active semantic recipe, a call log and injectable
// store failures. It plans work with the same rules as the SQLite store.
// Not thread-safe: the phase calls the index from its caller's thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/semantic_index.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::embedtest {

using app::ChunkingWork;
using app::ChunkWrite;
using app::EmbeddingWork;
using app::EmbeddingWrite;

// Work is derived, not stored: counts and pages are recomputed on request from the documents and
// the two public maps, so a test may edit those maps and the next query sees it. Chunks hang on
// the content hash but embeddings on the document, so two documents with the same body need one
// chunking and two sets of embeddings.
class FakeSemanticIndex : public app::SemanticIndex {
public:
    // A document that is not ready adds neither chunking nor embedding work.
    struct Document {
        std::int64_t id = 0;
        std::string project;
        std::string path;
        std::string title;
        std::string contentHash;
        bool ready = true;
    };

    // Names are logged on entry, before anything can throw, so a call that failed is listed too.
    // The const whole...Work helpers log nothing, which keeps the log to calls made through the
    // port.
    std::vector<std::string> calls;
    // Empty until the first reset, and an empty optional never equals a recipe id, so that first
    // reset always clears.
    std::optional<std::string> activeRecipe;
    std::map<std::string, std::vector<ChunkWrite>> chunksByContent;
    // Keyed by document id and chunk index; a key present here takes that chunk out of the
    // embedding work.
    std::map<std::pair<std::int64_t, int>, EmbeddingWrite> embeddings;
    std::set<std::string> completeProjects;  // dropped by every write
    // Stays set after it is thrown, so opening keeps failing until the test clears it.
    std::optional<app::AppException> failOpen;
    // Runs before each embedding write is stored; may throw.
    std::function<void(const std::vector<EmbeddingWrite>&)> beforeWriteEmbeddings;

    // Returns the id under which embeddings for this document are keyed. A body already known
    // shares its content entry and any chunks already written for it, so such a document may start
    // out needing embeddings only.
    std::int64_t addDocument(const std::string& project, const std::string& path, const std::string& title,
                             const std::string& body) {
        const std::string hash = support::Hashing::sha256HexUtf8(body);
        contents_[hash] = body;
        documents_.push_back({nextId_, project, path, title, hash, true});
        completeProjects.clear();
        return nextId_++;
    }

    void openExistingForWrite(const std::filesystem::path&, const app::WriteLock::Token&) override {
        calls.push_back("openExistingForWrite");
        if (failOpen) throw *failOpen;
    }
    // Repeating the active recipe keeps all chunks and embeddings, so an interrupted phase can
    // resume. A different recipe drops both, since they were made under other rules, while the
    // documents and their contents stay.
    void resetSemanticIndexForRecipe(const std::string& recipeId) override {
        calls.push_back("resetSemanticIndexForRecipe");
        if (activeRecipe == recipeId) return;
        chunksByContent.clear();
        embeddings.clear();
        completeProjects.clear();
        activeRecipe = recipeId;
    }
    std::int64_t chunkingWorkCount(const std::vector<std::string>& projects) override {
        calls.push_back("chunkingWorkCount");
        return static_cast<std::int64_t>(wholeChunkingWork(projects).size());
    }
    // Pages by value rather than offset: the page holds the first hashes strictly greater than the
    // cursor. With hashes a, b, c and limit 2, the first page is a, b and the page after b is c.
    // Contents chunked between two calls drop out of the work without making the next page skip
    // anything.
    std::vector<ChunkingWork> chunkingWorkPage(const std::vector<std::string>& projects,
                                               const std::optional<std::string>& after, std::size_t limit) override {
        calls.push_back("chunkingWorkPage");
        std::vector<ChunkingWork> page;
        for (ChunkingWork& work : wholeChunkingWork(projects)) {
            if (page.size() < limit && (!after || work.contentHash > *after)) page.push_back(std::move(work));
        }
        return page;
    }
    std::int64_t embeddingWorkCount(const std::vector<std::string>& projects) override {
        calls.push_back("embeddingWorkCount");
        return static_cast<std::int64_t>(wholeEmbeddingWork(projects).size());
    }
    // The cursor is the last item of the previous page, compared by project, path and chunk index.
    // This must be the order in which wholeEmbeddingWork lists its items, or pages would lose or
    // repeat work.
    std::vector<EmbeddingWork> embeddingWorkPage(const std::vector<std::string>& projects,
                                                 const std::optional<EmbeddingWork>& after,
                                                 std::size_t limit) override {
        calls.push_back("embeddingWorkPage");
        std::vector<EmbeddingWork> page;
        for (EmbeddingWork& work : wholeEmbeddingWork(projects)) {
            const bool later = !after || std::tie(work.project, work.path, work.chunkIndex) >
                                             std::tie(after->project, after->path, after->chunkIndex);
            if (page.size() < limit && later) page.push_back(std::move(work));
        }
        return page;
    }
    // The set lists a content shared by several documents once, and its ascending order is what
    // the paging cursor relies on.
    std::vector<ChunkingWork> wholeChunkingWork(const std::vector<std::string>& projects) const {
        std::set<std::string> hashes;
        for (const Document& document : documents_) {
            if (!document.ready || !within(projects, document.project)) continue;
            const std::string& body = contents_.at(document.contentHash);
            // Blank bodies are not work at all; otherwise a project holding an empty file could
            // not be recorded as complete.
            if (support::isBlank(body)) continue;
            if (!chunksByContent.contains(document.contentHash)) hashes.insert(document.contentHash);
        }
        std::vector<ChunkingWork> work;
        for (const std::string& hash : hashes) work.push_back({hash, contents_.at(hash)});
        return work;
    }
    // Both checks run before the map changes, so a rejected call stores nothing. Indexes must
    // equal positions: 0, 1, 2 passes, while 0, 2 throws at position 1.
    void writeChunks(const std::string& contentHash, const std::vector<ChunkWrite>& chunks) override {
        calls.push_back("writeChunks");
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].index != static_cast<int>(i)) throw std::logic_error("chunk indexes not contiguous");
        }
        // Replacing chunks would leave embeddings that belong to the old text, so a second write
        // for a content is an error until a recipe reset drops the first.
        if (chunksByContent.contains(contentHash)) throw std::logic_error("content chunked twice");
        // An empty list leaves no entry, so the content still counts as not chunked.
        if (!chunks.empty()) chunksByContent[contentHash] = chunks;
        completeProjects.clear();
    }
    // Lists one item for each chunk of each ready document that has no embedding yet. Documents
    // whose content is not chunked are passed over, so an empty result alone does not mean that
    // the work is finished.
    std::vector<EmbeddingWork> wholeEmbeddingWork(const std::vector<std::string>& projects) const {
        std::vector<const Document*> ordered;
        for (const Document& document : documents_) {
            if (document.ready && within(projects, document.project)) ordered.push_back(&document);
        }
        // Chunks need no sorting of their own, because writeChunks accepts them only in index
        // order.
        std::sort(ordered.begin(), ordered.end(), [](const Document* a, const Document* b) {
            return std::tie(a->project, a->path) < std::tie(b->project, b->path);
        });
        std::vector<EmbeddingWork> work;
        for (const Document* document : ordered) {
            const auto chunks = chunksByContent.find(document->contentHash);
            if (chunks == chunksByContent.end()) continue;
            for (const ChunkWrite& chunk : chunks->second) {
                if (embeddings.contains({document->id, chunk.index})) continue;
                work.push_back({document->id, document->project, document->path, document->title, document->contentHash,
                                chunk.index, chunk.body});
            }
        }
        return work;
    }
    // The hook runs first and all vectors are checked before the first is stored, so a throw from
    // either leaves the embeddings untouched. A write for a key already present replaces the old
    // one.
    void writeEmbeddings(const std::vector<EmbeddingWrite>& writes) override {
        calls.push_back("writeEmbeddings");
        if (beforeWriteEmbeddings) beforeWriteEmbeddings(writes);
        for (const EmbeddingWrite& write : writes) {
            if (!write.vector || write.vector->size() != 768) throw std::logic_error("vector of the wrong size");
        }
        for (const EmbeddingWrite& write : writes) embeddings[{write.documentId, write.chunkIndex}] = write;
        if (!writes.empty()) completeProjects.clear();
    }
    bool semanticIndexComplete(const std::vector<std::string>& projects) override {
        calls.push_back("semanticIndexComplete");
        // The empty list is ruled out explicitly because all_of over no elements would answer
        // true.
        return !projects.empty() && std::all_of(projects.begin(), projects.end(), [&](const std::string& project) {
                   return completeProjects.contains(project);
               });
    }
    // Checks the work again instead of trusting the caller. Chunking work has to be looked at as
    // well, since unchunked contents do not show up as embedding work.
    bool recordSemanticIndexComplete(const std::vector<std::string>& projects) override {
        calls.push_back("recordSemanticIndexComplete");
        if (projects.empty() || !wholeChunkingWork(projects).empty() || !wholeEmbeddingWork(projects).empty()) {
            return false;
        }
        completeProjects.insert(projects.begin(), projects.end());
        return true;
    }

private:
    // An empty project list matches nothing; it does not stand for all projects.
    static bool within(const std::vector<std::string>& projects, const std::string& project) {
        return std::find(projects.begin(), projects.end(), project) != projects.end();
    }

    // Body by content hash. Each document's hash has an entry here, which is why the at() lookups
    // do not throw.
    std::map<std::string, std::string> contents_;
    std::vector<Document> documents_;
    std::int64_t nextId_ = 1;
};

}  // namespace vesk::embedtest

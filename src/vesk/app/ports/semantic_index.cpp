/*
 * Builds both whole work lists by draining the paged reads, with the last item collected so far as
 * the cursor for the next page.
 */
#include "vesk/app/ports/semantic_index.hpp"

#include <utility>

namespace vesk::app {

std::vector<ChunkingWork> SemanticIndex::chunkingWork(const std::vector<std::string>& projects) {
    constexpr std::size_t kPage = 256;
    std::vector<ChunkingWork> work;
    for (;;) {
        std::optional<std::string> after;
        if (!work.empty()) after = work.back().contentHash;
        std::vector<ChunkingWork> page = chunkingWorkPage(projects, after, kPage);
        // A page shorter than 256 ends the list: 600 items take pages of 256, 256 and 88, while
        // exactly 512 cost a third, empty read.
        const bool last = page.size() < kPage;
        for (ChunkingWork& item : page) work.push_back(std::move(item));
        if (last) return work;
    }
}

std::vector<EmbeddingWork> SemanticIndex::embeddingWork(const std::vector<std::string>& projects) {
    constexpr std::size_t kPage = 256;
    std::vector<EmbeddingWork> work;
    for (;;) {
        std::optional<EmbeddingWork> after;
        if (!work.empty()) after = work.back();
        std::vector<EmbeddingWork> page = embeddingWorkPage(projects, after, kPage);
        const bool last = page.size() < kPage;
        for (EmbeddingWork& item : page) work.push_back(std::move(item));
        if (last) return work;
    }
}

}  // namespace vesk::app

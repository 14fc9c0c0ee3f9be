// SqliteSemanticStore: the semantic half of the workspace index. Plans which
// contents need chunks and which chunks of which documents need embeddings,
// writes chunks, embeddings and their vectors, and clears them all when the
// semantic recipe changes. Keeps an embedding and its vector in one transaction.
// Not synchronised itself: the owning index calls it under its index lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"

namespace vesk::infra {

class SqliteWorkspaceIndex;

class SqliteSemanticStore {
public:
    static constexpr const char* kSemanticRecipeKey = "active.semantic_recipe_id";
    // vesk_meta keys "semantic.complete.<project>", valued with the semantic
    // recipe they were recorded under; SqliteWorkspaceIndex drops them all
    // on every write transaction that changes a row.
    static constexpr const char* kCompletionKeyPrefix = "semantic.complete.";

    explicit SqliteSemanticStore(SqliteWorkspaceIndex& index) : index_(index) {}
    SqliteSemanticStore(const SqliteSemanticStore&) = delete;
    SqliteSemanticStore& operator=(const SqliteSemanticStore&) = delete;

    void resetSemanticIndexForRecipe(const std::string& recipeId);
    std::int64_t chunkingWorkCount(const std::vector<std::string>& projects);
    std::vector<app::WorkspaceIndex::ChunkingWork> chunkingWorkPage(const std::vector<std::string>& projects,
                                                                    const std::optional<std::string>& afterContentHash,
                                                                    std::size_t limit);
    void writeChunks(const std::string& contentHash, const std::vector<app::WorkspaceIndex::ChunkWrite>& chunks);
    std::int64_t embeddingWorkCount(const std::vector<std::string>& projects);
    std::vector<app::WorkspaceIndex::EmbeddingWork> embeddingWorkPage(
        const std::vector<std::string>& projects, const std::optional<app::WorkspaceIndex::EmbeddingWork>& after,
        std::size_t limit);
    void writeEmbeddings(const std::vector<app::WorkspaceIndex::EmbeddingWrite>& embeddings);
    bool semanticIndexComplete(const std::vector<std::string>& projects);
    bool recordSemanticIndexComplete(const std::vector<std::string>& projects);

private:
    SqliteWorkspaceIndex& index_;
};

}  // namespace vesk::infra

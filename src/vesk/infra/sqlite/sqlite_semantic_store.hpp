// SqliteSemanticStore: the semantic half of the workspace index. Plans which
// contents need chunks and which chunks of which documents need embeddings,
// writes chunks, embeddings and their vectors, and clears them all when the
// semantic recipe changes. Keeps an embedding and its vector in one transaction.
// Not synchronised itself: the owning index calls it under its index lock.
#pragma once

#include <string>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"

namespace vesk::infra {

class SqliteWorkspaceIndex;

class SqliteSemanticStore {
public:
    static constexpr const char* kSemanticRecipeKey = "active.semantic_recipe_id";

    explicit SqliteSemanticStore(SqliteWorkspaceIndex& index) : index_(index) {}
    SqliteSemanticStore(const SqliteSemanticStore&) = delete;
    SqliteSemanticStore& operator=(const SqliteSemanticStore&) = delete;

    void resetSemanticIndexForRecipe(const std::string& recipeId);
    std::vector<app::WorkspaceIndex::ChunkingWork> chunkingWork(const std::vector<std::string>& projects);
    void writeChunks(const std::string& contentHash, const std::vector<app::WorkspaceIndex::ChunkWrite>& chunks);
    std::vector<app::WorkspaceIndex::EmbeddingWork> embeddingWork(const std::vector<std::string>& projects);
    void writeEmbeddings(const std::vector<app::WorkspaceIndex::EmbeddingWrite>& embeddings);

private:
    SqliteWorkspaceIndex& index_;
};

}  // namespace vesk::infra

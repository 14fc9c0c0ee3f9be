// The semantic half of the index on a real database file: the recipe reset,
// chunking and embedding work plans, and the writes of chunks, embeddings and
// their vectors, all-or-nothing per call.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace vesk::testing {
namespace {

using app::WorkspaceIndex;

const std::string kSemanticRecipe = sha("semantic recipe 1");

struct SemanticStore : StoreFixture {
    const std::string sharedBody = "Shared body text";
    const std::string ownBody = "Own body";

    void SetUp() override {
        StoreFixture::SetUp();
        apply({textDocument("alpha", "a.md", sharedBody), textDocument("alpha", "b.md", sharedBody),
               textDocument("alpha", "own.md", ownBody), textDocument("alpha", "blank.md", "   \n\t\r"),
               textDocument("alpha", "nbsp.md", "\u00a0"), textDocument("beta", "other.md", "Beta body"),
               pendingDocument("alpha", "scan.pdf", FileType::PDF)});
        index.resetSemanticIndexForRecipe(kSemanticRecipe);
    }

    std::vector<std::string> chunkingHashes(const std::vector<std::string>& projects) {
        std::vector<std::string> hashes;
        for (const auto& work : index.chunkingWork(projects)) hashes.push_back(work.contentHash);
        return hashes;
    }

    std::vector<std::string> embeddingItems(const std::vector<std::string>& projects) {
        std::vector<std::string> items;
        for (const auto& work : index.embeddingWork(projects)) {
            items.push_back(work.project + "/" + work.path + "#" + std::to_string(work.chunkIndex));
        }
        return items;
    }

    static std::vector<WorkspaceIndex::ChunkWrite> twoChunks(const std::string& body) {
        return {{0, 0, 4, body.substr(0, 4), 1}, {1, 4, static_cast<int>(body.size()), body.substr(4), 2}};
    }
};

TEST_F(SemanticStore, ChunkingWorkIsPerDistinctNonBlankContentOfTheRequestedProjects) {
    std::vector<std::string> expected = {sha(sharedBody), sha(ownBody), sha("\u00a0")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chunkingHashes({"alpha", "alpha"}), expected);

    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    expected.erase(std::find(expected.begin(), expected.end(), sha(ownBody)));
    EXPECT_EQ(chunkingHashes({"alpha"}), expected);
    EXPECT_EQ(chunkingHashes({"beta"}), std::vector<std::string>{sha("Beta body")});
    EXPECT_TRUE(index.chunkingWork({}).empty());

    auto work = index.chunkingWork({"beta"});
    EXPECT_EQ(work.front().body, "Beta body");
}

TEST_F(SemanticStore, ChunksOfOneContentAreWrittenTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<WorkspaceIndex::ChunkWrite> chunks;
        std::string message;  // empty when the write succeeds
    };
    const std::vector<Case> cases = {
        {"gap in the indexes", {{0, 0, 1, "O", 0}, {2, 1, 2, "w", 0}}, "Document chunks must have contiguous indexes."},
        {"not starting at zero", {{1, 0, 1, "O", 0}}, "Document chunks must have contiguous indexes."},
        {"end before start", {{0, 0, 1, "O", 0}, {1, 5, 2, "w", 0}}, "Could not write document chunks."},
        {"nothing to write", {}, ""},
        {"valid", twoChunks(ownBody), ""},
        {"written twice", twoChunks(ownBody), "Could not write document chunks."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = appFailure([&] { index.writeChunks(sha(ownBody), c.chunks); });
        if (c.message.empty()) {
            EXPECT_FALSE(failure.has_value());
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->error().message.rfind(c.message, 0), 0u) << failure->error().message;
        }
    }
    // Only the valid call left rows, and the repeated one changed none of them.
    EXPECT_EQ(queryText(db(), "SELECT group_concat(chunk_index || ':' || body || ':' || token_count, ',') "
                              "FROM (SELECT * FROM chunks ORDER BY chunk_index)"),
              "0:Own :1,1:body:2");

    auto blank = appFailure([&] { index.writeChunks(" ", twoChunks(ownBody)); });
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->error().message, "The content hash must not be blank.");
}

TEST_F(SemanticStore, EmbeddingWorkListsEachChunkOncePerReadyDocument) {
    index.writeChunks(sha(sharedBody), twoChunks(sharedBody));
    index.writeChunks(sha("Beta body"), {{0, 0, 9, "Beta body", 2}});

    EXPECT_EQ(embeddingItems({"alpha"}), (std::vector<std::string>{"alpha/a.md#0", "alpha/a.md#1", "alpha/b.md#0",
                                                                    "alpha/b.md#1"}));
    auto work = index.embeddingWork({"beta"});
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0], (WorkspaceIndex::EmbeddingWork{idOf("beta", "other.md"), "beta", "other.md", "other.md",
                                                      sha("Beta body"), 0, "Beta body"}));

    const std::int64_t a = idOf("alpha", "a.md");
    index.writeEmbeddings({embeddingWrite(a, 0, unitVector()), embeddingWrite(a, 1, unitVector())});
    EXPECT_EQ(embeddingItems({"alpha"}), (std::vector<std::string>{"alpha/b.md#0", "alpha/b.md#1"}));
    EXPECT_EQ(queryText(db(), "SELECT group_concat(project_name) FROM vectors"), "alpha,alpha");
}

TEST_F(SemanticStore, AnEmbeddingWhoseVectorWasLostIsPlannedAgainAndKeepsItsId) {
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    const std::int64_t own = idOf("alpha", "own.md");
    index.writeEmbeddings({embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, unitVector())});
    const std::int64_t firstId = queryInt(db(), "SELECT id FROM embeddings WHERE chunk_index = 0");
    db().execute("DELETE FROM vectors WHERE rowid = " + std::to_string(firstId));

    EXPECT_EQ(embeddingItems({"alpha"}), std::vector<std::string>{"alpha/own.md#0"});

    index.writeEmbeddings({embeddingWrite(own, 0, vectorAt(0.5f))});
    EXPECT_EQ(queryInt(db(), "SELECT id FROM embeddings WHERE chunk_index = 0"), firstId);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vectors WHERE rowid = " + std::to_string(firstId)), 1);
    EXPECT_TRUE(embeddingItems({"alpha"}).empty());
}

TEST_F(SemanticStore, AFailingEmbeddingWriteLeavesNoneOfItsRows) {
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    index.writeChunks(sha(sharedBody), twoChunks(sharedBody));
    const std::int64_t own = idOf("alpha", "own.md");
    const std::int64_t a = idOf("alpha", "a.md");

    struct Case {
        const char* name;
        std::vector<WorkspaceIndex::EmbeddingWrite> writes;
        std::string message;
    };
    std::vector<float> infinite = unitVector();
    infinite[5] = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"a short vector among valid ones",
         {embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, std::vector<float>(767, 0.0f))},
         "Embedding vectors must contain exactly 768 values."},
        {"an infinite value", {embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, infinite)},
         "Embedding vectors must contain only finite values."},
        {"a missing vector", {embeddingWrite(own, 0, unitVector()), {own, 1, 1, nullptr}},
         "Embedding vectors must contain exactly 768 values."},
        {"a document that is not ready",
         {embeddingWrite(own, 0, unitVector()), embeddingWrite(idOf("alpha", "scan.pdf"), 0, unitVector())},
         "Could not write embeddings and vectors. embedding id missing after upsert"},
        {"a chunk that does not exist",
         {embeddingWrite(a, 0, unitVector()), embeddingWrite(a, 7, unitVector())},
         "Could not write embeddings and vectors."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = appFailure([&] { index.writeEmbeddings(c.writes); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message.rfind(c.message, 0), 0u) << failure->error().message;
        EXPECT_EQ(count("embeddings"), 0);
        EXPECT_EQ(count("vectors"), 0);
    }
    EXPECT_NO_THROW(index.writeEmbeddings({}));
}

TEST_F(SemanticStore, ResettingForANewRecipeEmptiesTheSemanticTablesOnly) {
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    const std::int64_t own = idOf("alpha", "own.md");
    index.writeEmbeddings({embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, unitVector())});

    const auto changesBefore = sqlite3_total_changes64(db().handle());
    index.resetSemanticIndexForRecipe(kSemanticRecipe);
    EXPECT_EQ(sqlite3_total_changes64(db().handle()), changesBefore);
    EXPECT_EQ(count("chunks"), 2);

    const std::string next = sha("semantic recipe 2");
    index.resetSemanticIndexForRecipe(next);
    EXPECT_EQ(count("chunks"), 0);
    EXPECT_EQ(count("embeddings"), 0);
    EXPECT_EQ(count("vectors"), 0);
    EXPECT_EQ(count("documents"), 7);
    EXPECT_EQ(count("fts_index"), 6);
    EXPECT_EQ(queryText(db(), "SELECT value FROM vesk_meta WHERE key = 'active.semantic_recipe_id'"), next);
    EXPECT_EQ(index.chunkingWork({"alpha", "beta"}).size(), 4u);

    auto failure = appFailure([&] { index.resetSemanticIndexForRecipe("ABC"); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message, "Recipe IDs must be lowercase SHA-256 values.");
}

TEST_F(SemanticStore, ProjectListsRefuseBlankNames) {
    for (const auto& call : std::vector<std::function<void()>>{[&] { index.chunkingWork({"alpha", " "}); },
                                                               [&] { index.embeddingWork({""}); }}) {
        auto failure = appFailure(call);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message, "The project must not be blank.");
    }
}

}  // namespace
}  // namespace vesk::testing

// The embedding phase over a real index file: a scan stores the documents,
// the phase fills chunks, embeddings and vectors, and the vector search of
// the search service finds the document; a new semantic recipe rebuilds the
// semantic tables; an over-long input is skipped without its slice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/system/fake_search_models.hpp"
#include "app/system/scan_test_support.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::app {
namespace {

using embedtest::budgetOf;
using embedtest::FakeSearchModels;

class OneConfigStore : public ConfigStore {
public:
    domain::VeskConfig config = domain::VeskConfig::empty();
    domain::VeskConfig load(const std::filesystem::path&) const override { return config; }
    void save(const std::filesystem::path&, const domain::VeskConfig&) const override {}
    domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path&) const override { return config; }
};

class EmbeddingGenerationSqliteTest : public ::testing::Test {
protected:
    EmbeddingGenerationSqliteTest()
        : index(state.root() / "data", "linux-x86_64"),
          token(lock.acquire(state.root() / "main.lock", "vesk system embed")),
          scanning(&store, &index, &scanner),
          generation(&store, &index, &models),
          search(&store, &index, &models) {
        store.config = domain::VeskConfig(
            1, {domain::ProjectConfig(domain::ProjectName("garden"), tree.root(), {"**/*"}, {}, true, true)}, {});
    }
    ~EmbeddingGenerationSqliteTest() override { index.close(); }

    std::filesystem::path dbFile() const { return state.root() / "main.sqlite"; }

    void scan() {
        scanning.scan(
            store.config, dbFile(), *token, [](const ProgressEvent&) {}, false);
    }

    OperationReport embed() {
        return generation.generate(store.config, dbFile(), {}, *token, [](const ProgressEvent&) {});
    }

    std::int64_t count(const std::string& sql) {
        // The write connection has sqlite-vec loaded, which the vectors table needs.
        auto statement = index.requireWriteConnection().prepare(sql);
        EXPECT_TRUE(statement.step()) << sql;
        return statement.columnInt64(0);
    }

    std::vector<std::string> vectorSearch(const std::string& query) {
        DocumentSearch::Request request;
        request.searchMode = DocumentSearch::Mode::vector;
        request.query = query;
        const DocumentSearch::Result result = search.search(state.root() / "main.yml", dbFile(), request, {});
        std::vector<std::string> paths;
        for (const auto& item : result.results()) {
            paths.push_back(item.virtualPath);
        }
        return paths;
    }

    scantest::TempTree tree;
    scantest::TempTree state;
    OneConfigStore store;
    infra::SqliteWorkspaceIndex index;
    infra::FileWriteLock lock;
    std::unique_ptr<WriteLock::Token> token;
    NioProjectScanner scanner;
    FakeSearchModels models;
    ProjectScanning scanning;
    EmbeddingGeneration generation;
    DocumentSearch search;
};

TEST_F(EmbeddingGenerationSqliteTest, FillsChunksEmbeddingsAndVectorsThatVectorSearchFinds) {
    tree.write("compost.md", "# Compost\n\nKitchen scraps and worms turn into rich compost over winter.\n");
    tree.write("watering.md", "# Watering\n\nWater tomatoes deeply at dawn; a drip line saves water.\n");
    tree.write("copy/compost.md", "# Compost\n\nKitchen scraps and worms turn into rich compost over winter.\n");
    scan();

    const OperationReport report = embed();
    EXPECT_THAT(*report.message(), ::testing::StartsWith("Embedded 3 chunks from 3 documents in "));
    // The two copies share one content: one chunk row, one embedding and vector per document.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE char_start_offset = 0 AND token_count > 0"), 2);

    const std::vector<std::string> found = vectorSearch("when to water tomatoes");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "vesk://garden/watering.md");

    EXPECT_THAT(*embed().message(), ::testing::StartsWith("All ready documents already have embeddings in "));
}

TEST_F(EmbeddingGenerationSqliteTest, ANewSemanticRecipeRebuildsTheVectorTables) {
    std::string body = "# Notes\n\n";
    for (int i = 0; i < 12; ++i) body += "Line " + std::to_string(i) + " about pruning roses in spring.\n";
    tree.write("roses.md", body);
    scan();
    embed();
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), 1);

    // A smaller input limit changes the budget and so the recipe: the old
    // chunk and vector go, and the body is cut and embedded again.
    models.metadata = budgetOf(60);
    const OperationReport rebuilt = embed();
    const std::int64_t chunks = count("SELECT COUNT(*) FROM chunks");
    EXPECT_GT(chunks, 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), chunks);
    EXPECT_EQ(count("SELECT MAX(token_count) FROM chunks") <= 60, true);
    EXPECT_THAT(*rebuilt.message(),
                ::testing::StartsWith("Embedded " + std::to_string(chunks) + " chunks from 1 documents in "));

    // Another model with the same limits: same chunks, all vectors made again.
    models.metadata.embeddingModelRecipeId = "another-model";
    models.clearLog();
    embed();
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), chunks);
    std::size_t sent = 0;
    for (const auto& batch : models.batches()) sent += batch.size();
    EXPECT_EQ(static_cast<std::int64_t>(sent), chunks);
}

TEST_F(EmbeddingGenerationSqliteTest, AnOverLongInputIsSkippedWithoutItsSlice) {
    models.metadata = budgetOf(40);  // inputs of up to 168 tokens
    for (int i = 0; i < 5; ++i)
        tree.write("note" + std::to_string(i) + ".md", "Short note number " + std::to_string(i));
    // The title alone is longer than the model's input limit.
    tree.write("long-title.md", "# " + std::string(170, 'T') + "\n");
    scan();

    const OperationReport report = embed();
    const std::int64_t skipped = count(
        "SELECT COUNT(*) FROM chunks AS c JOIN documents AS d ON d.content_hash = c.content_hash "
        "WHERE d.path = 'long-title.md'");
    ASSERT_GT(skipped, 0);
    EXPECT_THAT(*report.message(), ::testing::StartsWith("Embedded 5 chunks from 5 documents; skipped " +
                                                         std::to_string(skipped) + " failed chunks in "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings AS e JOIN documents AS d ON d.id = e.document_id "
                    "WHERE d.path = 'long-title.md'"),
              0);
}

}  // namespace
}  // namespace vesk::app

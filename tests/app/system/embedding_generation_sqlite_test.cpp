// The embedding phase over a real index file, with the model client talking
// to the stand-in model server: a scan stores the documents, the phase fills
// chunks, embeddings and vectors, and the vector search of the search service
// finds the document; a new embedding model version rebuilds the semantic
// tables; an over-long input is skipped without its slice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "infra/embedding/stand_in_model_server_process.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/infra/embedding/managed_search_models.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"
#include "vesk/infra/runtime/managed_runtime_http.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::app {
namespace {

using ::testing::StartsWith;

// Forwards to the model client and counts the texts sent for embedding.
class CountingModels : public SearchModels {
public:
    explicit CountingModels(SearchModels& inner) : inner_(inner) {}
    std::int32_t countTokens(const std::string& text) override { return inner_.countTokens(text); }
    std::vector<float> embed(const std::string& text) override { return inner_.embed(text); }
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override {
        // Counts only texts sent in batches, so a search query that goes through embed() does not
        // disturb the number. The count is raised before the call and therefore includes batches
        // that fail.
        embedded += static_cast<std::int64_t>(texts.size());
        return inner_.embedBatch(texts);
    }
    EmbeddingMetadata embeddingMetadata() override { return inner_.embeddingMetadata(); }
    Expansion expand(const std::string& query) override { return inner_.expand(query); }
    std::vector<RerankScore> rerank(const std::string& query, const std::vector<std::string>& documents,
                                    std::int32_t limit) override {
        return inner_.rerank(query, documents, limit);
    }

    std::atomic<std::int64_t> embedded{0};

private:
    // Held by reference, so the wrapped client must outlive this object; the fixture declares it
    // first.
    SearchModels& inner_;
};

class EmbeddingGenerationSqliteTest : public ::testing::Test {
protected:
    // Members are built in the order of their declarations below, whatever this list says. The
    // server must be running before its endpoint is read, and the wrappers and services need the
    // objects they point to.
    EmbeddingGenerationSqliteTest()
        : client(postingTo(server.endpoint()),
                 // The artifact versions the model recipes are made of; a test may bump the model's.
                 [this](const std::vector<std::string>& ids) {
                     std::string recipe;
                     // For the id "embed" this gives "embed@1;" and, once a test raises
                     // embedVersion, "embed@2;". The lambda reads the member on each call, so a
                     // new version takes effect without rebuilding the client.
                     for (const std::string& id : ids) recipe += id + "@" + (id == "embed" ? embedVersion : "1") + ";";
                     return recipe;
                 }),
          models(client),
          index(state.root() / "data", "linux-x86_64"),
          token(lock.acquire(state.root() / "main.lock", "vesk system embed")),
          scanning(&store, &index, &scanner),
          generation(&store, &index, &models),
          search(&store, &index, &models) {
        store.stored = domain::VeskConfig(
            1, {domain::ProjectConfig(domain::ProjectName("garden"), tree.root(), {"**/*"}, {}, true, true)}, {});
    }
    // This body runs before any member is destroyed, so the index closes while the write lock is
    // still held. Left to the members, the token would go first, as it is declared after the
    // index.
    ~EmbeddingGenerationSqliteTest() override { index.close(); }

    static infra::ManagedSearchModels::RuntimeCall postingTo(std::string endpoint) {
        auto http = infra::ManagedRuntimeHttp::newClient();
        // The HTTP client is captured by copy, so it stays alive as long as the returned callable
        // does.
        return [http, endpoint](const infra::LlamaRuntime::Request& request) {
            return infra::ManagedRuntimeHttp::postJson(
                http.get(), endpoint, request.path(), request.payload(),
                std::min<std::chrono::milliseconds>(request.timeout(), std::chrono::seconds(10)));
        };
    }

    std::filesystem::path dbFile() const { return state.root() / "main.sqlite"; }

    void scan() {
        scanning.scan(*store.stored, dbFile(), *token, [](const ProgressEvent&) {}, false);
    }

    OperationReport embed() {
        return generation.generate(*store.stored, dbFile(), {}, *token, [](const ProgressEvent&) {});
    }

    // Reads through the write connection, which has sqlite-vec loaded for the vectors table.
    std::int64_t count(const std::string& sql) {
        // Needs the write connection to be open, so a scan or an embedding run has to come first.
        auto statement = index.requireWriteConnection().prepare(sql);
        // The helper returns a value, so a fatal assertion cannot be used here; a query without a
        // row is reported with its SQL and the function carries on.
        EXPECT_TRUE(statement.step()) << sql;
        return statement.columnInt64(0);
    }
    std::string text(const std::string& sql) {
        auto statement = index.requireWriteConnection().prepare(sql);
        EXPECT_TRUE(statement.step()) << sql;
        return statement.columnText(0);
    }

    std::vector<std::string> vectorSearch(const std::string& query) {
        DocumentSearch::Request request;
        request.searchMode = DocumentSearch::Mode::vector;
        request.query = query;
        const DocumentSearch::Result result = search.search(state.root() / "main.yml", dbFile(), request, {});
        std::vector<std::string> paths;
        for (const auto& item : result.results()) paths.push_back(item.virtualPath);
        return paths;
    }

    // The order from here down is part of the set-up. Moving embedVersion below the client, or the
    // lock below the token, would have one member use another before it is built.
    testing::StandInModelServerProcess server;
    std::string embedVersion = "1";
    infra::ManagedSearchModels client;
    CountingModels models;
    testing::TempTree tree;
    testing::TempTree state;
    testing::MemoryConfigStore store;
    infra::SqliteWorkspaceIndex index;
    infra::FileWriteLock lock;
    std::unique_ptr<WriteLock::Token> token;
    NioProjectScanner scanner;
    ProjectScanning scanning;
    EmbeddingGeneration generation;
    DocumentSearch search;
};

TEST_F(EmbeddingGenerationSqliteTest, FillsChunksEmbeddingsAndVectorsThatVectorSearchFinds) {
    tree.write("compost.md", "# Compost\n\nKitchen scraps and worms turn into rich compost over winter.\n");
    tree.write("watering.md", "# Watering\n\nWater tomatoes deeply at dawn; a drip line saves water.\n");
    // Same bytes as compost.md under another path, so the two documents share a content hash.
    tree.write("copy/compost.md", "# Compost\n\nKitchen scraps and worms turn into rich compost over winter.\n");
    scan();

    const OperationReport report = embed();
    // The message counts per document, so the shared content is counted twice: three chunks here,
    // against two rows in the chunks table.
    EXPECT_THAT(*report.message(), StartsWith("Embedded 3 chunks from 3 documents in "));
    // The two copies share one content: one chunk row, one embedding and vector per document.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
    // Both texts are short enough to form a single chunk, so each row starts at offset 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE char_start_offset = 0 AND token_count > 0"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), 3);

    const std::vector<std::string> found = vectorSearch("when to water tomatoes");
    // Guards the call to front() below, which is undefined on an empty vector.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "vesk://garden/watering.md");

    // A second run over unchanged documents must recognise the stored embeddings and report that
    // nothing is left to do.
    EXPECT_THAT(*embed().message(), StartsWith("All ready documents already have embeddings in "));
}

TEST_F(EmbeddingGenerationSqliteTest, ANewModelVersionRebuildsTheSemanticTables) {
    std::string body = "# Roses\n\n";
    // Long enough for several chunks: about 15 tokens a line, as the stand-in counts.
    for (int i = 0; i < 200; ++i) body += "Line " + std::to_string(i) + " about pruning roses, early in spring.\n";
    tree.write("roses.md", body);
    tree.write("short.md", "A short note.");
    scan();
    embed();
    const std::int64_t chunks = count("SELECT COUNT(*) FROM chunks");
    EXPECT_GT(chunks, 3);
    // The two documents have different contents, so no chunk row is shared and rows and vectors
    // match one to one, unlike in the test with copies.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), chunks);
    const std::string firstRecipe = text("SELECT value FROM vesk_meta WHERE key = 'active.semantic_recipe_id'");

    // The same model again: nothing is sent.
    models.embedded = 0;
    embed();
    EXPECT_EQ(models.embedded, 0);

    // Only the version changes; the documents and their chunk texts stay the same, so whatever is
    // sent next is due to the new recipe.
    embedVersion = "2";
    models.embedded = 0;
    const OperationReport rebuilt = embed();
    EXPECT_THAT(*rebuilt.message(), StartsWith("Embedded " + std::to_string(chunks) + " chunks from 2 documents in "));
    // Every chunk is sent again, since vectors from the earlier model version may not be mixed
    // with new ones.
    EXPECT_EQ(models.embedded, chunks);
    // Equal counts show that the old rows were replaced; if the rebuild only added to the tables,
    // they would hold twice as many.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), chunks);
    // The active recipe id has to move with the rebuild, as it tells the next run which model
    // version the stored vectors belong to.
    EXPECT_NE(text("SELECT value FROM vesk_meta WHERE key = 'active.semantic_recipe_id'"), firstRecipe);
}

TEST_F(EmbeddingGenerationSqliteTest, AnOverLongInputIsSkippedWithoutItsSlice) {
    // Five different one-line notes, each giving one chunk, which accounts for the five embedded
    // chunks and documents expected below.
    for (int i = 0; i < 5; ++i) tree.write("note" + std::to_string(i) + ".md", "Short note " + std::to_string(i));
    // The title alone (the first heading) is longer than the model's 2,048 input tokens.
    std::string heading = "#";
    for (int i = 0; i < 2100; ++i) heading += " w" + std::to_string(i);
    tree.write("long-title.md", heading + "\n\nThe text under the heading.\n");
    scan();

    const OperationReport report = embed();
    // The number of skipped chunks is read from the index instead of being fixed, so the test does
    // not depend on how the text is cut. The query also shows that the chunk rows stay even though
    // their embedding failed.
    const std::int64_t skipped = count(
        "SELECT COUNT(*) FROM chunks AS c JOIN documents AS d ON d.content_hash = c.content_hash "
        "WHERE d.path = 'long-title.md'");
    // Without this, a document that produced no chunks would let the final check for zero
    // embeddings pass for the wrong reason.
    ASSERT_GT(skipped, 0);
    // The document with the long title is left out of the document count as well: five and not
    // six, because none of its chunks was embedded.
    EXPECT_THAT(*report.message(), StartsWith("Embedded 5 chunks from 5 documents; skipped " + std::to_string(skipped) +
                                              " failed chunks in "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vectors"), 5);
    // Checked per document, so the five vectors above cannot hide one that belongs to the skipped
    // text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings AS e JOIN documents AS d ON d.id = e.document_id "
                    "WHERE d.path = 'long-title.md'"),
              0);
}

}  // namespace
}  // namespace vesk::app

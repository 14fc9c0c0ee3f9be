// The model client against the real llama-server in router mode, serving the
// generated test models: the requests it writes must be ones the real server
// accepts, and its answers must read as the client expects.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "infra/embedding/llama_server_process.hpp"
#include "vesk/infra/embedding/managed_search_models.hpp"

namespace vesk::infra {
namespace {

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

class LlamaProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto location = testing::LlamaServerProcess::fromEnvironment();
        if (!location) {
            // The test command always provides the server; only a bare local run may lack it.
            if (std::getenv("CI") != nullptr) FAIL() << "VESK_LLAMA_SERVER and VESK_LLAMA_MODELS are not set";
            GTEST_SKIP() << "VESK_LLAMA_SERVER/VESK_LLAMA_MODELS unset: run `bash scripts/test.sh`, or export the two "
                            "lines `bash scripts/build-llama.sh` prints";
        }
        server = std::make_unique<testing::LlamaServerProcess>(*location);
        models = std::make_unique<ManagedSearchModels>(server->runtimeCall(),
                                                       [](const std::vector<std::string>&) { return std::string(); });
    }

    std::unique_ptr<testing::LlamaServerProcess> server;
    std::unique_ptr<ManagedSearchModels> models;
};

TEST_F(LlamaProtocolTest, CountsTokens) {
    EXPECT_EQ(models->countTokens(""), 0);
    const auto few = models->countTokens("red fox");
    const auto more = models->countTokens("the quick brown fox jumps over the lazy dog");
    EXPECT_GT(few, 0);
    EXPECT_GT(more, few);
    // A lone surrogate half is replaced before sending, so the server accepts the text.
    EXPECT_GT(models->countTokens("fox \xED\xA0\x80"), 0);
}

TEST_F(LlamaProtocolTest, EmbedsABatchOf768DimensionVectorsInInputOrder) {
    const std::vector<std::string> texts{"the red fox", "blue river water", "fox red the", ""};
    const auto vectors = models->embedBatch(texts);
    ASSERT_EQ(vectors.size(), texts.size());
    for (const auto& v : vectors) {
        ASSERT_EQ(v.size(), 768u);
        for (float x : v) ASSERT_TRUE(std::isfinite(x));
    }
    // Mean pooling over pass-through layers: the same words in any order give the same vector.
    EXPECT_GT(cosine(vectors[0], vectors[2]), 0.999);
    EXPECT_LT(cosine(vectors[0], vectors[1]), 0.9);
    const auto single = models->embed("blue river water");
    EXPECT_GT(cosine(single, vectors[1]), 0.999);
}

TEST_F(LlamaProtocolTest, ScoresEveryDocument) {
    const std::vector<std::string> documents{"a red fox", "blue water", "money in the bank"};
    const auto scores = models->rerank("red fox", documents, 3);
    ASSERT_EQ(scores.size(), documents.size());
    std::set<std::int32_t> indexes;
    for (const auto& s : scores) {
        indexes.insert(s.candidateIndex);
        EXPECT_GE(s.score, 0.0);
        EXPECT_LE(s.score, 1.0);
    }
    EXPECT_EQ(indexes, (std::set<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(models->rerank("red fox", documents, 1).size(), 1u);
}

TEST_F(LlamaProtocolTest, ExpandsUnderTheGrammarIntoTypedLines) {
    // The test model writes its favourite word wherever the grammar allows a word,
    // and never ends a line, so the reply is one typed line of that word.
    const auto expansion = models->expand("red fox");
    std::vector<std::string> all;
    for (const auto* list : {&expansion.lexical, &expansion.vector, &expansion.hyde})
        all.insert(all.end(), list->begin(), list->end());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].rfind("fox fox", 0), 0u) << all[0];
}

}  // namespace
}  // namespace vesk::infra

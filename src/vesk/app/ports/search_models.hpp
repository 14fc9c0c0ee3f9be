// The port to the local models: embeddings, token counts, query expansion and
// reranking, with the records that cross it. The port holds no state; its
// implementation says what it serialises. The records are immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::app {

class SearchModels {
public:
    // What identifies the embedding model and how long one input may be.
    struct EmbeddingMetadata {
        std::string embeddingModelRecipeId;
        std::string tokenizerRecipeId;
        std::int32_t dimensions = 0;
        std::int32_t maxInputTokens = 0;

        std::string toString() const;
        bool operator==(const EmbeddingMetadata&) const = default;
    };

    // A query expansion; any list may be empty.
    struct Expansion {
        std::vector<std::string> lexical;
        std::vector<std::string> vector;
        std::vector<std::string> hyde;

        std::string toString() const;
        bool operator==(const Expansion&) const = default;
    };

    // The reranker's verdict on the candidate at `candidateIndex` of the documents.
    struct RerankScore {
        std::int32_t candidateIndex = 0;
        double score = 0.0;

        std::string toString() const;
        bool operator==(const RerankScore&) const = default;
    };

    SearchModels() = default;
    virtual ~SearchModels() = default;
    SearchModels(const SearchModels&) = delete;
    SearchModels& operator=(const SearchModels&) = delete;

    virtual std::int32_t countTokens(const std::string& text) = 0;
    // Exactly one embedding, every value finite.
    virtual std::vector<float> embed(const std::string& text) = 0;
    // One embedding per text, in order, from one request; none for an empty list.
    virtual std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) = 0;
    virtual EmbeddingMetadata embeddingMetadata() = 0;
    virtual Expansion expand(const std::string& query) = 0;
    // At most `limit` scores, highest first; empty without a request when there
    // are no documents or the limit is below 1.
    virtual std::vector<RerankScore> rerank(const std::string& query, const std::vector<std::string>& documents,
                                            std::int32_t limit) = 0;
};

}  // namespace vesk::app

// The container's SearchModels while no model client is wired in: every call
// fails the way a call to an unreachable model runtime fails, so lexical
// search works and model-backed modes end with the runtime error. Stateless;
// safe on every thread.
#pragma once

#include "vesk/app/ports/search_models.hpp"

namespace vesk::infra {

class UnavailableSearchModels final : public app::SearchModels {
public:
    std::int32_t countTokens(const std::string& text) override;
    std::vector<float> embed(const std::string& text) override;
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override;
    EmbeddingMetadata embeddingMetadata() override;
    Expansion expand(const std::string& query) override;
    std::vector<RerankScore> rerank(const std::string& query, const std::vector<std::string>& documents,
                                    std::int32_t limit) override;
};

}  // namespace vesk::infra

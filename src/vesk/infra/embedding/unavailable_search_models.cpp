/*
 * Every override ends in one shared helper that throws the same OPERATION_FAILED error, but
 * embedBatch and rerank first return an empty result when their arguments ask for no work.
 */
#include "vesk/infra/embedding/unavailable_search_models.hpp"

#include "vesk/app/common/app_error.hpp"

namespace vesk::infra {

namespace {

// Must throw on every path: the callers have no return statement after it, and returning from a
// [[noreturn]] function is undefined behaviour.
[[noreturn]] void unreachable() {
    throw app::AppException(app::AppError::Code::OPERATION_FAILED, "Could not call the managed search runtime.",
                            "Run `vesk system pull`, then retry.");
}

}  // namespace

std::int32_t UnavailableSearchModels::countTokens(const std::string&) { unreachable(); }

std::vector<float> UnavailableSearchModels::embed(const std::string&) { unreachable(); }

std::vector<std::vector<float>> UnavailableSearchModels::embedBatch(const std::vector<std::string>& texts) {
    // An empty batch sends nothing, so nothing can fail.
    if (texts.empty()) return {};
    unreachable();
}

app::SearchModels::EmbeddingMetadata UnavailableSearchModels::embeddingMetadata() { unreachable(); }

app::SearchModels::Expansion UnavailableSearchModels::expand(const std::string&) { unreachable(); }

std::vector<app::SearchModels::RerankScore> UnavailableSearchModels::rerank(const std::string&,
                                                                            const std::vector<std::string>& documents,
                                                                            std::int32_t limit) {
    // Two documents with a limit of 0 give an empty list; with a limit of 1 they reach the error.
    if (documents.empty() || limit < 1) return {};
    unreachable();
}

}  // namespace vesk::infra

/*
 * Turns query text into parsed lexical queries and checked embeddings, and reduces raw vector hits
 * to a ranked list with one hit per document. Embeddings are checked as soon as the models return
 * them, so a vector from embedQuery or embedQueries has the expected length and finite values. The
 * search itself takes whatever embedding its caller passes and does not check it again.
 */
#include "vesk/app/search/candidate_retriever.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

constexpr const char* kPullHint = "Run `vesk system pull`, then retry.";

}  // namespace

CandidateRetriever::CandidateRetriever(SearchIndex& workspaceIndex, SearchModels& searchModels)
    : workspaceIndex_(workspaceIndex), searchModels_(searchModels) {}

// The same parser failure is blamed on the user or on the query expansion, depending on where the
// text came from; the parser's exception travels along as the cause.
domain::LexicalQuery CandidateRetriever::parseLexical(const std::string& text, bool fromExpansion) {
    try {
        return domain::LexicalQuery::parse(std::string_view(text));
    } catch (const support::InvalidArgument& failure) {
        if (fromExpansion) {
            throw AppException(AppError::Code::OPERATION_FAILED,
                               std::string("Query expansion produced an invalid lexical input: ") + failure.what(),
                               "Retry, or pass `--lex` manually.", std::current_exception());
        }
        throw AppException(AppError::Code::INVALID_REQUEST, std::string("Invalid lexical query: ") + failure.what(),
                           "Use words, quoted phrases, and optional `-` exclusions.", std::current_exception());
    }
}

std::vector<float> CandidateRetriever::embedQuery(const std::string& text) const {
    std::vector<float> vector = searchModels_.embed(std::string(kQueryPrefix) + text);
    requireValidEmbedding(vector);
    return vector;
}

std::vector<std::vector<float>> CandidateRetriever::embedQueries(const std::vector<std::string>& texts) const {
    std::vector<std::string> prefixed;
    prefixed.reserve(texts.size());
    for (const std::string& text : texts) prefixed.push_back(std::string(kQueryPrefix) + text);
    std::vector<std::vector<float>> vectors = searchModels_.embedBatch(prefixed);
    // Vectors are matched to texts by position alone, so a batch of another size cannot be
    // assigned and is refused whole.
    if (vectors.size() != texts.size()) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "The managed search runtime returned an incomplete embedding batch.", kPullHint);
    }
    for (const auto& vector : vectors) requireValidEmbedding(vector);
    return vectors;
}

// The limit goes to the index before hits of the same document are merged, so fewer documents than
// the limit can come back: with a limit of 3, hits on A, B and A again leave two.
std::vector<SearchHit> CandidateRetriever::vector(const std::filesystem::path& databaseFile,
                                                  const std::vector<std::string>& projects,
                                                  const std::vector<float>& embedding,
                                                  std::int32_t limit) const {
    std::vector<SearchHit> hits = workspaceIndex_.vectorSearch(databaseFile, projects, embedding, limit);
    std::vector<SearchHit> kept;
    std::vector<std::string> keys;
    // Maps a virtual path to its slot in kept; keys runs parallel to kept, so both must grow
    // together.
    std::unordered_map<std::string, std::size_t> position;
    for (auto& hit : hits) {
        std::string key = hit.virtualPath();
        auto found = position.find(key);
        if (found == position.end()) {
            position.emplace(key, kept.size());
            keys.push_back(std::move(key));
            kept.push_back(std::move(hit));
        } else if (hit.score > kept[found->second].score) {
            // Overwrites the hit in its slot, which leaves keys and position valid. An equal score
            // keeps the earlier hit.
            kept[found->second] = std::move(hit);
        }
    }
    // Sorting indices instead of hits keeps each hit paired with its key. The path settles equal
    // scores, since std::sort does not preserve their order.
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (kept[a].score != kept[b].score) return kept[a].score > kept[b].score;
        return support::compareUtf16(keys[a], keys[b]) < 0;
    });
    std::vector<SearchHit> sorted;
    sorted.reserve(kept.size());
    // Each index occurs once in order, so no hit is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(kept[i]));
    return sorted;
}

void CandidateRetriever::requireVectorHits(const std::vector<SearchHit>& hits) {
    if (hits.empty()) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Vector index is empty for the search scope.",
                           "Run `vesk sync`, then retry.");
    }
}

void CandidateRetriever::requireValidEmbedding(const std::vector<float>& vector) {
    // An empty vector fails on its length, and a single NaN or infinity is enough to refuse the
    // rest.
    bool valid = vector.size() == kEmbeddingDimensions &&
                 std::all_of(vector.begin(), vector.end(), [](float value) { return std::isfinite(value); });
    if (!valid) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "The managed search runtime returned an invalid embedding vector.", kPullHint);
    }
}

}  // namespace vesk::app

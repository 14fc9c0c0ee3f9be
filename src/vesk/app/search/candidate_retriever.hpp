// CandidateRetriever: what vector mode and hybrid search share: parsing
// lexical inputs with the right failure, embedding queries behind the query
// prefix and checking the vectors, and the one-hit-per-document vector
// retrieval. Holds only its two ports; safe to use from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/search_index.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/domain/search/lexical_query.hpp"

namespace vesk::app {

class CandidateRetriever {
public:
    static constexpr std::size_t kEmbeddingDimensions = 768;
    static constexpr std::string_view kQueryPrefix = "task: search result | query: ";

    CandidateRetriever(SearchIndex& workspaceIndex, SearchModels& searchModels);

    // INVALID_REQUEST for a user's text, OPERATION_FAILED for an expansion's.
    static domain::LexicalQuery parseLexical(const std::string& text, bool fromExpansion);
    std::vector<float> embedQuery(const std::string& text) const;
    // One model request for all texts; vectors in the order of the texts.
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& texts) const;
    // The nearest documents, one hit each, by score, then virtual path.
    std::vector<SearchHit> vector(const std::filesystem::path& databaseFile,
                                  const std::vector<std::string>& projects,
                                  const std::vector<float>& embedding, std::int32_t limit) const;
    static void requireVectorHits(const std::vector<SearchHit>& hits);
    static void requireValidEmbedding(const std::vector<float>& vector);

private:
    SearchIndex& workspaceIndex_;
    SearchModels& searchModels_;
};

}  // namespace vesk::app

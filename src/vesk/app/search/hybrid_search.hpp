// HybridSearch: the default search mode. Expands the query, retrieves lexical
// and vector rankings for every input, fuses them by weighted reciprocal rank
// fusion, picks one evidence chunk per head candidate, reranks the head and
// blends rank and reranker score. Holds only its three collaborators and no
// mutable state; every working object belongs to one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/search/candidate_retriever.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::app {

class HybridSearch {
public:
    static constexpr double kRrfK = 60.0;
    static constexpr std::size_t kRerankHead = 40;

    // The inputs after expansion and de-duplication.
    struct ResolvedInputs {
        std::vector<std::string> lexicalInputs;
        std::vector<std::string> vectorInputs;
        std::vector<std::string> hydePassages;
        bool lexicalInputsFromExpansion = false;

        std::string toString() const;
        bool operator==(const ResolvedInputs&) const = default;
    };

    // One retrieval to run.
    struct CandidateQuery {
        std::string searchMethod;  // "lexical" or "vector"
        std::string inputKind;     // "positional", "lex", "vec" or "hyde"
        double weight = 1.0;
        std::optional<domain::LexicalQuery> lexicalQuery;
        std::optional<std::string> embeddingText;

        std::string toString() const;
        bool operator==(const CandidateQuery&) const = default;
    };

    struct CandidateRanking {
        CandidateQuery query;
        std::vector<SearchHit> hits;

        std::string toString() const;
        bool operator==(const CandidateRanking&) const = default;
    };

    // One distinct document of one search.
    struct Candidate {
        SearchHit hit;
        std::string virtualPath;
        std::string context;
        std::int32_t bestRank = 2147483647;
        double rrfScore = 0.0;
        double bonus = 0.0;
        double fusionScore = 0.0;
        double finalScore = 0.0;
        std::int32_t fusionRank = 0;

        DocumentSearch::Match toMatch() const;
    };

    HybridSearch(const CandidateRetriever& retriever, SearchIndex& workspaceIndex, SearchModels& searchModels);

    // The matches best first, scores final.
    std::vector<DocumentSearch::Match> search(const std::filesystem::path& databaseFile,
                                              const domain::VeskConfig& config,
                                              const std::vector<std::string>& projects,
                                              const DocumentSearch::CheckedRequest& checked,
                                              std::int32_t candidateLimit,
                                              const DocumentSearch::Progress& progress) const;

    // Blank and duplicate inputs dropped (by stripped, normalised key), and any
    // whose key equals the excluded text's; survivors stripped, first order kept.
    static std::vector<std::string> removeDuplicateInputs(const std::vector<std::string>& inputs,
                                                          const std::optional<std::string>& excluded);

private:
    ResolvedInputs resolveInputs(const DocumentSearch::CheckedRequest& checked,
                                 const DocumentSearch::Progress& progress) const;
    std::vector<CandidateQuery> buildCandidateQueries(const DocumentSearch::CheckedRequest& checked,
                                                      const ResolvedInputs& inputs) const;
    std::vector<CandidateRanking> retrieveCandidates(const std::filesystem::path& databaseFile,
                                                     const std::vector<std::string>& projects,
                                                     const std::vector<CandidateQuery>& queries,
                                                     std::int32_t candidateLimit,
                                                     const DocumentSearch::Progress& progress) const;
    std::vector<Candidate> rerank(const std::filesystem::path& databaseFile,
                                  const DocumentSearch::CheckedRequest& checked, std::vector<Candidate> fused,
                                  const DocumentSearch::Progress& progress) const;
    void selectEvidence(const std::filesystem::path& databaseFile, const DocumentSearch::CheckedRequest& checked,
                        std::vector<Candidate>& head) const;

    const CandidateRetriever& retriever_;
    SearchIndex& workspaceIndex_;
    SearchModels& searchModels_;
};

}  // namespace vesk::app

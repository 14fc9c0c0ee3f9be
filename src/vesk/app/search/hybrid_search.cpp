/*
 * Runs one hybrid search as a fixed chain of stages, with search() calling the private methods in
 * turn. The request's texts become weighted queries, each query yields a ranking, and the rankings
 * merge into one Candidate per virtual path. Those Candidate records are then filled in step by
 * step: fusion sets the rank, evidence selection sets the chunk the reranker reads, and blending
 * overwrites the final score. Each stage reads what the one before it stored, so the order
 * matters. An incomplete expansion, chunk set or rerank answer ends the search with
 * OPERATION_FAILED instead of a partial result.
 */
#include "vesk/app/search/hybrid_search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/display_format.hpp"
#include "vesk/app/search/search_result_assembler.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

// Leads the verbose trace lines, which sets them apart from the plain status lines sent through
// the same progress callback.
constexpr const char* kTraceMark = "\u2514\u2500 ";

// The count is part of the returned text: 1 gives "1 query", while 0 and 2 give "0 queries" and "2
// queries".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string listText(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + values[i];
    return out + "]";
}

// Higher score first. Equal scores fall back to the path, which is unique per candidate, so the
// order does not depend on how std::sort treats ties.
bool fusionBefore(const HybridSearch::Candidate& a, const HybridSearch::Candidate& b) {
    if (a.fusionScore != b.fusionScore) return a.fusionScore > b.fusionScore;
    return support::compareUtf16(a.virtualPath, b.virtualPath) < 0;
}

// The same rule over finalScore. The two stay apart because blending changes finalScore while
// fusionScore keeps the value that fusionRank was built from.
bool finalBefore(const HybridSearch::Candidate& a, const HybridSearch::Candidate& b) {
    if (a.finalScore != b.finalScore) return a.finalScore > b.finalScore;
    return support::compareUtf16(a.virtualPath, b.virtualPath) < 0;
}

// The branch's inputs: a given manual input alone, else the expansion's list.
std::vector<std::string> resolveBranchInputs(const std::optional<std::string>& manual, bool manualGiven,
                                             const std::vector<std::string>* expanded,
                                             const std::optional<std::string>& query) {
    // Nothing is excluded here, so a manual input that repeats the query is still searched in its
    // own branch.
    if (manualGiven) return HybridSearch::removeDuplicateInputs({*manual}, std::nullopt);
    // No expansion means no query was given or all three branches were filled by hand; a branch
    // without a manual input then stays empty and adds no retrieval.
    if (expanded == nullptr) return {};
    // An expanded text equal to the query is dropped because the query already runs as a
    // positional input with double weight.
    return HybridSearch::removeDuplicateInputs(*expanded, query);
}

double evidenceScore(const std::vector<std::string>& queryTerms, const std::vector<std::string>& intentTerms,
                     const std::string& text) {
    if (support::isBlank(text)) return 0.0;
    std::string normalized = SearchResultAssembler::normalize(text);
    return SearchResultAssembler::matchingTermScore(normalized, queryTerms, 1.0) +
           SearchResultAssembler::matchingTermScore(normalized, intentTerms, 0.5);
}

// Used for the percentages in the blend trace. Rounding matters because a product such as (1.0 -
// 0.6) * 100 may land just below a whole number, and plain truncation would then print 39 instead
// of 40.
long long roundHalfUp(double value) { return static_cast<long long>(std::floor(value + 0.5)); }

// Builds the exception but does not throw it; the caller does. Both checks on the reranker's
// answer share the code this way and differ only in their texts.
AppException rerankFailure(const char* message, const char* remediation) {
    return AppException(AppError::Code::OPERATION_FAILED, message, remediation);
}

}  // namespace

std::string HybridSearch::ResolvedInputs::toString() const {
    return "ResolvedInputs[lexicalInputs=" + listText(lexicalInputs) + ", vectorInputs=" + listText(vectorInputs) +
           ", hydePassages=" + listText(hydePassages) +
           ", lexicalInputsFromExpansion=" + (lexicalInputsFromExpansion ? "true" : "false") + "]";
}

std::string HybridSearch::CandidateQuery::toString() const {
    return "CandidateQuery[searchMethod=" + searchMethod + ", inputKind=" + inputKind +
           ", weight=" + support::javaDouble(weight) +
           ", lexicalQuery=" + (lexicalQuery ? lexicalQuery->toString() : std::string("null")) +
           ", embeddingText=" + embeddingText.value_or("null") + "]";
}

std::string HybridSearch::CandidateRanking::toString() const {
    std::string hitList = "[";
    for (std::size_t i = 0; i < hits.size(); ++i) hitList += (i > 0 ? ", " : "") + hits[i].toString();
    return "CandidateRanking[query=" + query.toString() + ", hits=" + hitList + "]]";
}

// The hit still carries the score of the retrieval that found it, so the copy gets finalScore in
// its place. The candidate itself is left unchanged.
DocumentSearch::Match HybridSearch::Candidate::toMatch() const {
    SearchHit copy = hit;
    copy.score = finalScore;
    return DocumentSearch::Match{std::move(copy), context};
}

HybridSearch::HybridSearch(const CandidateRetriever& retriever, SearchIndex& workspaceIndex,
                           SearchModels& searchModels)
    : retriever_(retriever), workspaceIndex_(workspaceIndex), searchModels_(searchModels) {}

std::vector<std::string> HybridSearch::removeDuplicateInputs(const std::vector<std::string>& inputs,
                                                             const std::optional<std::string>& excluded) {
    std::vector<std::string> kept;
    if (inputs.empty()) return kept;
    // The key serves comparison only. What is kept is the stripped input, so the search text does
    // not take on the normalised form.
    auto key = [](const std::string& text) { return SearchResultAssembler::normalize(support::strip(text)); };
    const std::string excludedKey = key(excluded.value_or(std::string()));
    std::unordered_set<std::string> seen;
    for (const std::string& input : inputs) {
        if (support::isBlank(input)) continue;
        std::string inputKey = key(input);
        // The first input with a given key wins. For example, "a ", "a" and " " with "b" excluded
        // leave just "a": the second has a key already seen and the third is blank.
        if (inputKey == excludedKey || !seen.insert(inputKey).second) continue;
        kept.push_back(support::strip(input));
    }
    return kept;
}

std::vector<DocumentSearch::Match> HybridSearch::search(const std::filesystem::path& databaseFile,
                                                        const domain::VeskConfig& config,
                                                        const std::vector<std::string>& projects,
                                                        const DocumentSearch::CheckedRequest& checked,
                                                        std::int32_t candidateLimit,
                                                        const DocumentSearch::Progress& progress) const {
    const ResolvedInputs inputs = resolveInputs(checked, progress);
    const std::vector<CandidateQuery> queries = buildCandidateQueries(checked, inputs);
    progress("Searching " + plural(queries.size(), "query", "queries") + "...");
    const std::vector<CandidateRanking> rankings =
        retrieveCandidates(databaseFile, projects, queries, candidateLimit, progress);

    if (checked.request.verbose) {
        for (const CandidateRanking& ranking : rankings) {
            // Shows at most the first three hits as the index returned them, before blank and
            // repeated documents are skipped, so these positions can differ from the ranks used in
            // fusion.
            for (std::size_t i = 0; i < ranking.hits.size() && i < 3; ++i) {
                const auto& hit = ranking.hits[i];
                progress(std::string(kTraceMark) + ranking.query.searchMethod + "/" + ranking.query.inputKind + " " +
                         hit.virtualPath() + " score=" + DisplayFormat::score(hit.score));
            }
        }
    }

    // Weighted reciprocal rank fusion over distinct, non-empty documents.
    std::vector<Candidate> candidates;
    // Maps a path to an index into candidates rather than to a pointer, since push_back may move
    // the elements to new storage.
    std::unordered_map<std::string, std::size_t> byPath;
    for (const CandidateRanking& ranking : rankings) {
        std::unordered_set<std::string> seenHere;
        // Counts distinct documents with a body, not hits. Hits on A, A and B give A rank 1 and B
        // rank 2, so several chunks of one document neither add to its score twice nor push others
        // down.
        std::int32_t rank = 0;
        for (const auto& hit : ranking.hits) {
            if (support::isBlank(hit.documentBody)) continue;
            std::string path = hit.virtualPath();
            if (!seenHere.insert(path).second) continue;
            ++rank;
            auto found = byPath.find(path);
            if (found == byPath.end()) {
                Candidate created;
                created.hit = hit;
                created.virtualPath = path;
                // The context is looked up once, when the document first appears. A later swap of
                // the hit keeps it.
                created.context = config.effectiveContext(hit.project, hit.path);
                found = byPath.emplace(path, candidates.size()).first;
                candidates.push_back(std::move(created));
            }
            Candidate& candidate = candidates[found->second];
            // Chunk-level evidence from a vector ranking wins over a document-level hit.
            if (!candidate.hit.chunkIndex && hit.chunkIndex) candidate.hit = hit;
            // A document found by several queries adds up its shares. Rank 1 for a query of weight
            // 2 and rank 2 for one of weight 1 give 2/61 + 1/62, about 0.0328 + 0.0161 = 0.0489.
            candidate.rrfScore += ranking.query.weight / (rank + kRrfK);
            // bestRank starts at the largest int32, so the first rank seen replaces it.
            candidate.bestRank = std::min(candidate.bestRank, rank);
        }
    }
    // Leaves before reranking when no hit had a usable body, so rerank() can count on at least one
    // candidate.
    if (candidates.empty()) return {};
    for (Candidate& candidate : candidates) {
        // Added once per document from its best rank in any ranking, however many rankings hold
        // it. The 0.0489 from above with a best rank of 1 becomes 0.0989.
        candidate.bonus = candidate.bestRank == 1 ? 0.05 : (candidate.bestRank <= 3 ? 0.02 : 0.0);
        candidate.fusionScore = candidate.rrfScore + candidate.bonus;
        // Candidates beyond the rerank head are never blended, so this is the score they keep.
        candidate.finalScore = candidate.fusionScore;
    }
    std::sort(candidates.begin(), candidates.end(), fusionBefore);
    // Ranks start at 1, which rerank() relies on when it divides by them.
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].fusionRank = static_cast<std::int32_t>(i + 1);

    if (checked.request.verbose) {
        progress("Fusion ranked " + plural(candidates.size(), "candidate", "candidates") + ".");
        for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
            const Candidate& c = candidates[i];
            progress(std::string(kTraceMark) + "Fusion #" + std::to_string(c.fusionRank) + " " + c.virtualPath +
                     " score=" + DisplayFormat::score(c.fusionScore) + " rrf=" + DisplayFormat::score(c.rrfScore) +
                     " bonus=" + DisplayFormat::score(c.bonus));
        }
    }

    std::vector<Candidate> ranked = rerank(databaseFile, checked, std::move(candidates), progress);
    std::vector<DocumentSearch::Match> matches;
    matches.reserve(ranked.size());
    for (const Candidate& candidate : ranked) matches.push_back(candidate.toMatch());
    return matches;
}

HybridSearch::ResolvedInputs HybridSearch::resolveInputs(const DocumentSearch::CheckedRequest& checked,
                                                         const DocumentSearch::Progress& progress) const {
    const DocumentSearch::Request& request = checked.request;
    std::optional<SearchModels::Expansion> expansion;
    // The model is asked only when there is a query to expand and at least one branch has no
    // manual input. It returns all three lists, but those for branches given by hand are ignored
    // below.
    if (checked.hasQuery && (!checked.hasLexicalInput || !checked.hasVectorInput || !checked.hasHydeInput)) {
        progress("Expanding query...");
        expansion = searchModels_.expand(*request.query);
        progress("Expanded query.");
    }
    ResolvedInputs inputs;
    inputs.lexicalInputs = resolveBranchInputs(request.lexicalInput, checked.hasLexicalInput,
                                               expansion ? &expansion->lexical : nullptr, request.query);
    inputs.vectorInputs = resolveBranchInputs(request.vectorInput, checked.hasVectorInput,
                                              expansion ? &expansion->vector : nullptr, request.query);
    inputs.hydePassages = resolveBranchInputs(request.hydeInput, checked.hasHydeInput,
                                              expansion ? &expansion->hyde : nullptr, request.query);
    inputs.lexicalInputsFromExpansion = expansion.has_value() && !checked.hasLexicalInput;

    // With a query, each branch must end up with an input. The check follows de-duplication, so an
    // expansion that merely repeats the query counts as missing too. With a manual lexical input
    // and no usable passages, the message names just "hyde".
    if (checked.hasQuery) {
        std::vector<std::string> missing;
        if (!checked.hasLexicalInput && inputs.lexicalInputs.empty()) missing.emplace_back("lex");
        if (!checked.hasVectorInput && inputs.vectorInputs.empty()) missing.emplace_back("vec");
        if (!checked.hasHydeInput && inputs.hydePassages.empty()) missing.emplace_back("hyde");
        if (!missing.empty()) {
            std::string names;
            for (std::size_t i = 0; i < missing.size(); ++i) names += (i > 0 ? ", " : "") + missing[i];
            throw AppException(AppError::Code::OPERATION_FAILED,
                               "Query expansion did not return required " + names + " inputs.",
                               "Retry, or pass `--lex`, `--vec`, and `--hyde` manually.");
        }
    }
    return inputs;
}

std::vector<HybridSearch::CandidateQuery> HybridSearch::buildCandidateQueries(
    const DocumentSearch::CheckedRequest& checked, const ResolvedInputs& inputs) const {
    const DocumentSearch::Request& request = checked.request;
    std::vector<CandidateQuery> queries;
    // The user's own query counts double, here and in its vector form below, against 1.0 for the
    // other inputs.
    if (checked.hasQuery) queries.push_back({"lexical", "positional", 2.0, checked.queryLexical, std::nullopt});
    for (const std::string& input : inputs.lexicalInputs) {
        // A manual input is the one the check parsed (stripping it first changes nothing).
        queries.push_back({"lexical", "lex", 1.0,
                           inputs.lexicalInputsFromExpansion ? CandidateRetriever::parseLexical(input, true)
                                                             : checked.manualLexical.value(),
                           std::nullopt});
    }
    if (checked.hasQuery) {
        queries.push_back({"vector", "positional", 2.0, std::nullopt,
                           DocumentSearch::queryWithIntent(*request.query, request.intent)});
    }
    for (const std::string& input : inputs.vectorInputs) {
        // The intent is appended only to texts the user typed. Expanded inputs, and expanded
        // passages below, are embedded as the model returned them.
        queries.push_back({"vector", "vec", 1.0, std::nullopt,
                           checked.hasVectorInput ? DocumentSearch::queryWithIntent(input, request.intent) : input});
    }
    for (const std::string& passage : inputs.hydePassages) {
        queries.push_back({"vector", "hyde", 1.0, std::nullopt,
                           checked.hasHydeInput ? DocumentSearch::queryWithIntent(passage, request.intent) : passage});
    }
    return queries;
}

std::vector<HybridSearch::CandidateRanking> HybridSearch::retrieveCandidates(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects,
    const std::vector<CandidateQuery>& queries, std::int32_t candidateLimit,
    const DocumentSearch::Progress& progress) const {
    std::vector<CandidateRanking> rankings;
    // Points into queries, which outlives this call, so the texts can be gathered for one
    // embedding request without copying whole queries. Lexical queries run at once; their rankings
    // therefore come first in the result.
    std::vector<const CandidateQuery*> vectorQueries;
    for (const CandidateQuery& query : queries) {
        if (query.searchMethod == "lexical") {
            rankings.push_back(
                {query, workspaceIndex_.lexicalSearch(databaseFile, projects, *query.lexicalQuery, candidateLimit)});
        } else {
            vectorQueries.push_back(&query);
        }
    }
    // Without vector queries the embedding model is not called at all.
    if (vectorQueries.empty()) return rankings;

    progress("Embedding " + plural(vectorQueries.size(), "query", "queries") + "...");
    std::vector<std::string> texts;
    for (const CandidateQuery* query : vectorQueries) texts.push_back(*query->embeddingText);
    const std::vector<std::vector<float>> embeddings = retriever_.embedQueries(texts);
    progress("Embedding done.");
    for (std::size_t i = 0; i < vectorQueries.size(); ++i) {
        // Embeddings are matched to queries by position, so texts, vectorQueries and embeddings
        // must keep the same order.
        std::vector<SearchHit> hits =
            retriever_.vector(databaseFile, projects, embeddings[i], candidateLimit);
        CandidateRetriever::requireVectorHits(hits);
        rankings.push_back({*vectorQueries[i], std::move(hits)});
    }
    return rankings;
}

std::vector<HybridSearch::Candidate> HybridSearch::rerank(const std::filesystem::path& databaseFile,
                                                          const DocumentSearch::CheckedRequest& checked,
                                                          std::vector<Candidate> fused,
                                                          const DocumentSearch::Progress& progress) const {
    const DocumentSearch::Request& request = checked.request;
    // At most kRerankHead candidates go to the reranker: with 55 fused, 40 are reranked and 15 are
    // carried over.
    const std::size_t m = std::min(fused.size(), kRerankHead);
    std::vector<Candidate> head(std::make_move_iterator(fused.begin()),
                                std::make_move_iterator(fused.begin() + static_cast<std::ptrdiff_t>(m)));
    // Must come before the documents are built, because it fills evidenceBody for candidates that
    // have only a document-level hit.
    selectEvidence(databaseFile, checked, head);
    progress("Reranking " + plural(m, "chunk", "chunks") + "...");

    std::string query = checked.displayQuery;
    // The intent goes ahead of the query here, separated by a blank line, unlike the text made for
    // embedding by queryWithIntent().
    if (!support::isBlank(request.intent)) query = *request.intent + "\n\n" + query;
    std::vector<std::string> documents;
    documents.reserve(m);
    for (const Candidate& candidate : head) {
        const std::string& evidence = candidate.hit.evidenceBody;
        documents.push_back(support::isBlank(candidate.context)
                                ? evidence
                                : "Context:\n" + candidate.context + "\n\nDocument excerpt:\n" + evidence);
    }
    const std::vector<SearchModels::RerankScore> scores =
        searchModels_.rerank(query, documents, static_cast<std::int32_t>(m));
    // Together with the range and repeat checks in the loop, this proves that each candidate is
    // scored exactly once: m scores with m different indexes below m leave none out.
    if (scores.size() != m) {
        throw rerankFailure("Reranking did not score every candidate.",
                            "Retry, narrow the query or project scope, or use a smaller `--limit`.");
    }

    // Blend fusion rank and reranker score.
    std::vector<bool> scored(m, false);
    for (const SearchModels::RerankScore& score : scores) {
        const std::int32_t index = score.candidateIndex;
        // A score that is not finite is refused because a NaN in finalScore would break the
        // ordering that std::sort requires.
        if (index < 0 || static_cast<std::size_t>(index) >= m || scored[static_cast<std::size_t>(index)] ||
            !std::isfinite(score.score)) {
            throw rerankFailure("Reranking returned invalid candidate scores.",
                                "Retry, or check the managed search runtime.");
        }
        scored[static_cast<std::size_t>(index)] = true;
        // The index refers to the order in which documents were sent, so head must not be sorted
        // until all scores are applied.
        Candidate& candidate = head[static_cast<std::size_t>(index)];
        const std::int32_t r = candidate.fusionRank;
        // The better the fusion rank, the more it counts against the reranker. Rank 2 with a
        // reranker score of 0.8 gives 0.75 * 0.5 + 0.25 * 0.8 = 0.575; rank 4 with 0.9 gives 0.6 *
        // 0.25 + 0.4 * 0.9 = 0.51.
        const double w = r <= 3 ? 0.75 : (r <= 10 ? 0.6 : 0.4);
        const double rankScore = 1.0 / r;
        candidate.finalScore = w * rankScore + (1.0 - w) * score.score;
        if (request.verbose && r <= 5) {
            progress(std::string(kTraceMark) + "Blend " + candidate.virtualPath + " " +
                     std::to_string(roundHalfUp(w * 100)) + "%*" + DisplayFormat::score(rankScore) + " + " +
                     std::to_string(roundHalfUp((1.0 - w) * 100)) + "%*" + DisplayFormat::score(score.score) + " = " +
                     DisplayFormat::score(candidate.finalScore));
        }
    }
    std::sort(head.begin(), head.end(), finalBefore);
    // The rest follows in fusion order behind the whole head and is not compared with it, since
    // its scores are unblended. Moving the head out left fused at its old size, so the indexes
    // from m on still hold.
    for (std::size_t i = m; i < fused.size(); ++i) head.push_back(std::move(fused[i]));
    progress("Reranking done.");
    return head;
}

void HybridSearch::selectEvidence(const std::filesystem::path& databaseFile,
                                  const DocumentSearch::CheckedRequest& checked, std::vector<Candidate>& head) const {
    std::vector<std::string> hashes;
    std::set<std::string> seen;
    for (const Candidate& candidate : head) {
        const std::string& hash = candidate.hit.contentHash;
        // Documents with the same content share a hash, so their chunks are requested once and
        // serve each of them.
        if (!hash.empty() && seen.insert(hash).second) hashes.push_back(hash);
    }
    std::map<std::string, std::vector<ChunkRead>> chunksByHash;
    if (!hashes.empty()) {
        for (auto& chunk : workspaceIndex_.chunks(databaseFile, hashes)) {
            chunksByHash[chunk.contentHash].push_back(std::move(chunk));
        }
    }
    const std::vector<std::string> queryTerms = SearchResultAssembler::positiveSearchTerms(checked.displayQuery);
    const std::vector<std::string> intentTerms = SearchResultAssembler::searchTerms(checked.request.intent);

    for (Candidate& candidate : head) {
        auto found = chunksByHash.find(candidate.hit.contentHash);
        // Applies even to candidates that already have a chunk: a head document without stored
        // chunks stops the search before the reranker is called.
        if (candidate.hit.contentHash.empty() || found == chunksByHash.end() || found->second.empty()) {
            throw AppException(AppError::Code::OPERATION_FAILED, "Persisted chunks are missing for reranking evidence.",
                               "Run `vesk sync`, then retry.");
        }
        // A hit from a vector ranking already names its matching chunk, so its evidence stays as
        // it is.
        if (candidate.hit.chunkIndex) continue;
        const std::vector<ChunkRead>& chunks = found->second;
        const ChunkRead* best = &chunks.front();
        double bestScore = evidenceScore(queryTerms, intentTerms, best->body);
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            double score = evidenceScore(queryTerms, intentTerms, chunks[i].body);
            // Strictly greater, so on a tie the earlier chunk stays. When no chunk matches any
            // term, the first one is used.
            if (score > bestScore) {
                bestScore = score;
                best = &chunks[i];
            }
        }
        // Body, index and offsets are replaced together so that they describe the same chunk. The
        // hit's documentBody is not touched.
        candidate.hit.evidenceBody = best->body;
        candidate.hit.chunkIndex = best->index;
        candidate.hit.evidenceStartOffset = best->charStartOffset;
        candidate.hit.evidenceEndOffset = best->charEndOffset;
    }
}

}  // namespace vesk::app

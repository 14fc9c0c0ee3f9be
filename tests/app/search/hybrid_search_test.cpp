/*
 * Checks hybrid search, which merges lexical and vector rankings and then reorders the best
 * candidates with a reranker. Inputs come from the query, from manual texts or from query
 * expansion; each one gives a ranking, and reciprocal ranks are added up per document. The leading
 * candidates get their best stored chunk as evidence, the reranker scores those chunks, and both
 * signals are blended into the final score. Hits, chunks and embeddings in the fakes must agree on
 * document hashes and on prefixed texts, or a search fails or finds something else.
 */
#include "vesk/app/search/hybrid_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/search/search_fakes.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/display_format.hpp"

namespace vesk::app {
namespace {

using testing::FakeSearchModels;
using testing::FakeWorkspaceIndex;
using testing::embedding;
using testing::lexicalHit;
using testing::vectorHit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Texts are embedded with this prefix, so the embedding keys and the expected batches in these
// tests must carry it too.
const std::string kPrefix(CandidateRetriever::kQueryPrefix);

// Members are constructed in the order they are declared. The retriever is built from index and
// models, and the search from the retriever, so this order has to stay.
class HybridSearchTest : public ::testing::Test {
protected:
    FakeWorkspaceIndex index;
    FakeSearchModels models;
    CandidateRetriever retriever{index, models};
    HybridSearch hybrid{retriever, index, models};
    std::vector<std::string> lines;
    domain::VeskConfig config = domain::VeskConfig::empty();

    HybridSearchTest() {
        // Whatever embeds as embedding(0) finds one document.
        index.vectorHits[0] = {vectorHit("p", "z.md", 0.5, "z chunk", 0, "z doc")};
        // Reranking needs a stored chunk for its candidates, found by document hash. Without this
        // one, tests that reach z.md would fail for lack of evidence.
        addChunk("hash-z.md", 0, "z chunk");
    }

    DocumentSearch::Request request() {
        DocumentSearch::Request r;
        r.searchMode = DocumentSearch::Mode::hybrid;
        return r;
    }

    // Validates the request first, as a real search does. The overload below takes an already
    // checked request, which lets a test reach the mode with input that validation would refuse.
    std::vector<DocumentSearch::Match> run(const DocumentSearch::Request& r, int candidateLimit = 40) {
        return run(DocumentSearch::check(r), candidateLimit);
    }

    std::vector<DocumentSearch::Match> run(const DocumentSearch::CheckedRequest& checked, int candidateLimit = 40) {
        return hybrid.search("index.sqlite", config, {"p"}, checked, candidateLimit,
                             [this](const std::string& line) { lines.push_back(line); });
    }

    // The offsets are derived from the chunk index: chunk 1 covers 100 to 150, which the evidence
    // offset check relies on. The parameter hides the fixture's index, hence the explicit this.
    void addChunk(const std::string& hash, int index, const std::string& body) {
        this->index.storedChunks.push_back({hash, index, body, index * 100, index * 100 + 50});
    }

    // The five rankings of the fusion fixture: lexical "alpha" and "beta",
    // vector positional, "gamma" and "delta".
    DocumentSearch::Request fusionFixture() {
        DocumentSearch::Request r = request();
        // The query and all three manual inputs are given, so no branch is left for query
        // expansion to fill.
        r.query = "alpha";
        r.lexicalInput = "beta";
        r.vectorInput = "gamma";
        r.hydeInput = "delta";
        // The repeated a.md and the blank e.md take up places in the raw list but not in the
        // ranking, which makes c.md third instead of fifth.
        index.lexicalHits["alpha"] = {lexicalHit("p", "a.md", 0.9, "alpha doc"), lexicalHit("p", "b.md", 0.8, "b doc"),
                                      lexicalHit("p", "a.md", 0.7, "alpha doc"), lexicalHit("p", "e.md", 0.6, "  "),
                                      lexicalHit("p", "c.md", 0.5, "c doc")};
        index.lexicalHits["beta"] = {lexicalHit("p", "d.md", 0.4, "d doc")};
        models.embeddings[kPrefix + "alpha"] = embedding(1);
        models.embeddings[kPrefix + "gamma"] = embedding(2);
        models.embeddings[kPrefix + "delta"] = embedding(3);
        // The lexical ranking finds b.md as a whole document, while this hit names chunk 1, so it
        // carries the more precise evidence.
        index.vectorHits[1] = {vectorHit("p", "b.md", 0.95, "b chunk one", 1, "b doc")};
        index.vectorHits[2] = {vectorHit("p", "d.md", 0.85, "d chunk", 0, "d doc")};
        index.vectorHits[3] = {vectorHit("p", "d.md", 0.75, "d chunk", 0, "d doc")};
        // Chunk 0 of a.md lacks the query word, and chunks 1 and 2 match equally well. Neither
        // chunk of c.md contains any search word.
        addChunk("hash-a.md", 0, "nothing here");
        addChunk("hash-a.md", 1, "alpha appears");
        addChunk("hash-a.md", 2, "alpha again");
        addChunk("hash-b.md", 1, "b chunk one");
        addChunk("hash-c.md", 0, "c first");
        addChunk("hash-c.md", 1, "c second");
        addChunk("hash-d.md", 0, "d chunk");
        // Reranker order: c, b, d, a (head order is b, d, a, c).
        models.rerankAnswer = [](const std::vector<std::string>&) {
            // The first number is a position in the list sent to the reranker, not a rank.
            // Position 3 is c.md with 0.9, position 0 is b.md with 0.1, 1 is d.md with 0.2 and 2
            // is a.md with 0.3.
            return std::vector<SearchModels::RerankScore>{{3, 0.9}, {0, 0.1}, {1, 0.2}, {2, 0.3}};
        };
        return r;
    }
};

// Detail lines in the verbose output begin with this branch mark, while the plain progress lines
// do not.
std::string trace(const std::string& text) { return "\u2514\u2500 " + text; }
// Uses the program's own score formatting, so expected traces can be written as formulas without
// rounding by hand.
std::string sc(double value) { return DisplayFormat::score(value); }

TEST_F(HybridSearchTest, FusesWeightedReciprocalRanksAndBlendsRerankerScores) {
    DocumentSearch::Request r = fusionFixture();
    std::vector<DocumentSearch::Match> matches = run(r);

    // Fusion: b (lex rank 2, vector rank 1), d (three rank-1 places, one bonus),
    // a (lex rank 1; its repeat does not count), c (rank 3 after the repeat and
    // the blank body are skipped). Blend by fusion rank band, reranker order c, b, d, a.
    ASSERT_EQ(matches.size(), 4u);
    // The blended scores are 0.775, 0.51, 0.425 and 0.325. The result matches neither input order:
    // c climbs from fourth to second on its reranker score, but the weight given to fusion rank 1
    // keeps b on top.
    EXPECT_EQ(matches[0].hit.path, "b.md");
    EXPECT_DOUBLE_EQ(matches[0].hit.score, 0.75 * 1.0 + 0.25 * 0.1);
    EXPECT_EQ(matches[1].hit.path, "c.md");
    EXPECT_DOUBLE_EQ(matches[1].hit.score, 0.6 * (1.0 / 4) + 0.4 * 0.9);
    EXPECT_EQ(matches[2].hit.path, "d.md");
    EXPECT_DOUBLE_EQ(matches[2].hit.score, 0.75 * (1.0 / 2) + 0.25 * 0.2);
    EXPECT_EQ(matches[3].hit.path, "a.md");
    EXPECT_DOUBLE_EQ(matches[3].hit.score, 0.75 * (1.0 / 3) + 0.25 * 0.3);

    // Chunk-level hit replaced the document-level one for b; a got its best chunk
    // (the first of two equal ones), c its chunk 0 since no chunk matches.
    EXPECT_EQ(matches[0].hit.chunkIndex, std::optional<int>(1));
    EXPECT_EQ(matches[0].hit.evidenceBody, "b chunk one");
    EXPECT_EQ(matches[3].hit.chunkIndex, std::optional<int>(1));
    EXPECT_EQ(matches[3].hit.evidenceBody, "alpha appears");
    EXPECT_EQ(matches[3].hit.evidenceStartOffset, std::optional<int>(100));
    // Choosing a chunk as evidence leaves the document body in place beside it.
    EXPECT_EQ(matches[3].hit.documentBody, std::optional<std::string>("alpha doc"));
    EXPECT_EQ(matches[1].hit.chunkIndex, std::optional<int>(0));
    EXPECT_EQ(matches[1].hit.evidenceBody, "c first");

    EXPECT_EQ(models.expandCalls, 0);
    ASSERT_EQ(models.batches.size(), 1u);
    // All vector inputs are embedded in one batch, in the order query, vec, hyde.
    EXPECT_THAT(models.batches[0], ElementsAre(kPrefix + "alpha", kPrefix + "gamma", kPrefix + "delta"));
    EXPECT_EQ(models.rerankQuery, "alpha");
    // The head normally holds up to 40 candidates, but only four exist here, so four are
    // requested.
    EXPECT_EQ(models.rerankLimit, 4);
    // The reranker sees the selected chunks in fusion order, not the document bodies. That order
    // gives its returned positions their meaning.
    EXPECT_THAT(models.rerankDocuments, ElementsAre("b chunk one", "d chunk", "alpha appears", "c first"));
    // The chunks for all candidates are fetched with a single call to the index.
    ASSERT_EQ(index.chunkCalls.size(), 1u);
    EXPECT_THAT(lines, ElementsAre("Searching 5 queries...", "Embedding 3 queries...", "Embedding done.",
                                   "Reranking 4 chunks...", "Reranking done."));
}

TEST_F(HybridSearchTest, VerboseTracesRetrievalFusionAndBlend) {
    DocumentSearch::Request r = fusionFixture();
    r.verbose = true;
    run(r);

    // Each place adds weight / (60 + rank). Rankings from the query itself weigh 2 and those from
    // manual inputs weigh 1, so d.md collects 1/61 three times. The bonus is added once per
    // document by its best rank: 0.05 for a first place and 0.02 for the third place of c.md. That
    // gives b about 0.115, d 0.099, a 0.083 and c 0.052.
    const double a = 2.0 / 61, b = 2.0 / 62 + 2.0 / 61, c = 2.0 / 63, d = 3.0 / 61;
    EXPECT_THAT(
        lines,
        ElementsAre("Searching 5 queries...", "Embedding 3 queries...", "Embedding done.",
                    trace("lexical/positional vesk://p/a.md score=0.9"),
                    trace("lexical/positional vesk://p/b.md score=0.8"),
                    trace("lexical/positional vesk://p/a.md score=0.7"), trace("lexical/lex vesk://p/d.md score=0.4"),
                    trace("vector/positional vesk://p/b.md score=0.95"), trace("vector/vec vesk://p/d.md score=0.85"),
                    trace("vector/hyde vesk://p/d.md score=0.75"), "Fusion ranked 4 candidates.",
                    trace("Fusion #1 vesk://p/b.md score=" + sc(b + 0.05) + " rrf=" + sc(b) + " bonus=0.05"),
                    trace("Fusion #2 vesk://p/d.md score=" + sc(d + 0.05) + " rrf=" + sc(d) + " bonus=0.05"),
                    trace("Fusion #3 vesk://p/a.md score=" + sc(a + 0.05) + " rrf=" + sc(a) + " bonus=0.05"),
                    trace("Fusion #4 vesk://p/c.md score=" + sc(c + 0.02) + " rrf=" + sc(c) + " bonus=0.02"),
                    "Reranking 4 chunks...", trace("Blend vesk://p/c.md 60%*0.25 + 40%*0.9 = 0.51"),
                    trace("Blend vesk://p/b.md 75%*1 + 25%*0.1 = 0.775"),
                    trace("Blend vesk://p/d.md 75%*0.5 + 25%*0.2 = 0.425"),
                    trace("Blend vesk://p/a.md 75%*" + sc(1.0 / 3) + " + 25%*0.3 = " + sc(0.25 + 0.075)),
                    "Reranking done."));
}

TEST_F(HybridSearchTest, ExpansionVariantsAreDeduplicatedAgainstTheQueryAndEachOther) {
    DocumentSearch::Request r = request();
    r.query = "Alpha";
    // Comparison ignores surrounding blanks, case and character width. " alpha " repeats the
    // query, " BETA " and the full-width spelling repeat "beta", and the empty text is dropped,
    // which leaves "beta" and "gamma".
    models.expansion.lexical = {" alpha ", "beta", " BETA ", "", "\uFF42\uFF45\uFF54\uFF41", "gamma"};
    models.expansion.vector = {"ALPHA", "semantic one", "semantic one"};
    models.expansion.hyde = {"a passage"};
    run(r);

    EXPECT_EQ(models.expandCalls, 1);
    ASSERT_EQ(index.lexicalCalls.size(), 3u);
    // The query itself is searched first and keeps its own spelling; the surviving variants follow
    // in the order they were returned.
    EXPECT_EQ(index.lexicalCalls[0].query.clauses().front().text, "Alpha");
    EXPECT_EQ(index.lexicalCalls[1].query.clauses().front().text, "beta");
    EXPECT_EQ(index.lexicalCalls[2].query.clauses().front().text, "gamma");
    ASSERT_EQ(models.batches.size(), 1u);
    EXPECT_THAT(models.batches[0], ElementsAre(kPrefix + "Alpha", kPrefix + "semantic one", kPrefix + "a passage"));
    EXPECT_THAT(lines, ::testing::Contains("Expanding query..."));
}

// A manual input replaces expansion for its own branch only. Here lex is given, so the expanded
// lexical text is ignored, while vec and hyde are still taken from the expansion. Duplicates of
// the query are removed from variants but not from what the user typed.
TEST_F(HybridSearchTest, ManualInputsAreKeptEvenWhenTheyRepeatTheQuery) {
    DocumentSearch::Request r = request();
    r.query = "alpha";
    r.lexicalInput = " alpha ";
    r.intent = "find drafts";
    models.expansion.vector = {"variant"};
    models.expansion.hyde = {"passage"};
    models.expansion.lexical = {"ignored"};
    run(r);

    // Two calls show that the repeated text was searched again and so counts as a ranking of its
    // own.
    ASSERT_EQ(index.lexicalCalls.size(), 2u);
    EXPECT_EQ(index.lexicalCalls[1].query.clauses().front().text, "alpha");
    // The query's vector input carries the intent; expansion variants do not.
    EXPECT_THAT(models.batches.at(0), ElementsAre(kPrefix + "alpha\nQuery intent: find drafts", kPrefix + "variant",
                                                  kPrefix + "passage"));
}

// A branch is required unless the user supplied it. In the last case both remaining variants equal
// "alpha" once trimmed and lower-cased, so lex and hyde end up empty, while the empty vec list
// does not matter because "manual" covers it.
TEST_F(HybridSearchTest, IncompleteExpansionNamesTheMissingBranches) {
    struct Case {
        SearchModels::Expansion expansion;
        std::optional<std::string> vectorInput;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"kw"}, {}, {"p"}}, std::nullopt, "Query expansion did not return required vec inputs."},
        {{{}, {}, {}}, std::nullopt, "Query expansion did not return required lex, vec, hyde inputs."},
        // A variant equal to the query is dropped, which can empty a branch.
        {{{"alpha"}, {}, {"ALPHA "}}, "manual", "Query expansion did not return required lex, hyde inputs."},
    };
    for (const Case& c : cases) {
        // Fresh fakes for each case keep recorded calls apart and leave out the fixture's default
        // document.
        FakeWorkspaceIndex idx;
        FakeSearchModels mdl;
        mdl.expansion = c.expansion;
        CandidateRetriever ret(idx, mdl);
        HybridSearch search(ret, idx, mdl);
        DocumentSearch::Request r = request();
        r.query = "alpha";
        r.vectorInput = c.vectorInput;
        try {
            search.search("db", config, {"p"}, DocumentSearch::check(r), 40, [](const std::string&) {});
            ADD_FAILURE() << c.message;
        } catch (const AppException& e) {
            EXPECT_EQ(e.error().code, AppError::Code::OPERATION_FAILED);
            EXPECT_EQ(e.error().message, c.message);
            EXPECT_EQ(e.error().remediation, "Retry, or pass `--lex`, `--vec`, and `--hyde` manually.");
        }
        // The check for complete expansion comes before retrieval, so no partial search is run.
        EXPECT_TRUE(idx.lexicalCalls.empty());
    }
}

TEST_F(HybridSearchTest, BlankQueryWithoutInputsSearchesNothing) {
    DocumentSearch::Request r = request();
    r.query = "   ";
    // The request check refuses this before any mode runs; the mode itself
    // still searches nothing.
    EXPECT_TRUE(run(DocumentSearch::CheckedRequest{.request = r}).empty());
    // A blank query leads to no expansion and no reranking, and the single progress line shows
    // that the later stages stay silent too.
    EXPECT_EQ(models.expandCalls, 0);
    EXPECT_EQ(models.rerankCalls, 0);
    EXPECT_THAT(lines, ElementsAre("Searching 0 queries..."));
}

TEST_F(HybridSearchTest, RerankingTakesExactlyTheFirstFortyAndBlendsByRankBand) {
    DocumentSearch::Request r = request();
    // A single manual lexical input gives one ranking of weight 1, so the fusion rank of a
    // document equals its place in the hit list.
    r.lexicalInput = "alpha";
    std::vector<SearchHit> hits;
    // Five documents more than the reranking head can hold, each with its own stored chunk and a
    // slightly lower score than the one before.
    for (int i = 0; i < 45; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "d%02d.md", i);
        hits.push_back(lexicalHit("p", name, 1.0 - i * 0.01, "alpha body"));
        addChunk(std::string("hash-") + name, 0, "alpha body");
    }
    index.lexicalHits["alpha"] = hits;
    auto matches = run(r, 100);

    EXPECT_EQ(index.lexicalCalls.at(0).limit, 100);
    EXPECT_EQ(models.rerankLimit, 40);
    EXPECT_EQ(models.rerankDocuments.size(), 40u);
    ASSERT_EQ(matches.size(), 45u);
    // Looks the document up by name because blending can change positions. File numbers start at 0
    // and ranks at 1, so rank 1 is d00.md. The NaN for a document not found equals nothing and
    // fails the comparison.
    auto finalScore = [&](int rank) {
        char name[16];
        std::snprintf(name, sizeof name, "d%02d.md", rank - 1);
        for (const auto& m : matches) {
            if (m.hit.path == name) return m.hit.score;
        }
        return std::nan("");
    };
    struct Band {
        int rank;
        double weight;
    };
    // The ranks chosen are the edges of the bands: 1 to 3 weigh 0.75, 4 to 10 weigh 0.6 and later
    // ones 0.4. With a reranker score of 0.5, rank 10 ends at 0.6/10 + 0.4*0.5 = 0.26 and rank 11
    // at 0.4/11 + 0.6*0.5, about 0.336, so the lower rank overtakes the higher one.
    for (const Band& band : std::vector<Band>{{1, 0.75}, {3, 0.75}, {4, 0.6}, {10, 0.6}, {11, 0.4}, {40, 0.4}}) {
        EXPECT_DOUBLE_EQ(finalScore(band.rank), band.weight / band.rank + (1 - band.weight) * 0.5) << band.rank;
    }
    // The tail follows in fusion order with its fusion scores.
    for (int rank = 41; rank <= 45; ++rank) {
        EXPECT_EQ(matches[static_cast<std::size_t>(rank - 1)].hit.path, "d" + std::to_string(rank - 1) + ".md");
        // Tail scores are the plain reciprocal rank: rank 41 gets 1/101, about 0.0099. That is
        // below the blended scores of the head, so the list stays in descending order.
        EXPECT_DOUBLE_EQ(matches[static_cast<std::size_t>(rank - 1)].hit.score, 1.0 / (rank + 60.0));
    }
}

TEST_F(HybridSearchTest, RerankingDocumentsCarryContextAndQueryCarriesIntent) {
    // The context names no project and is placed at "/", so it applies to documents of project p
    // as well.
    config = domain::VeskConfig(
        1, {domain::ProjectConfig(domain::ProjectName("p"), "/tmp/p", {"**/*"}, {}, true, true)},
        {domain::ContextConfig(std::nullopt, "/", "Team notes")});
    DocumentSearch::Request r = request();
    r.lexicalInput = "alpha";
    r.intent = "release plans";
    index.lexicalHits["alpha"] = {lexicalHit("p", "a.md", 0.9, "alpha body")};
    addChunk("hash-a.md", 0, "alpha body");
    auto matches = run(r);

    // There is no positional query, so the lexical input takes its place as the reranker's
    // question, with the intent in front of it.
    EXPECT_EQ(models.rerankQuery, "release plans\n\nalpha");
    // The context goes in front of the chunk under its own label. Where no context applies, as in
    // the fusion test, the chunk is sent bare.
    EXPECT_THAT(models.rerankDocuments, ElementsAre("Context:\nTeam notes\n\nDocument excerpt:\nalpha body"));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].context, "Team notes");
}

TEST_F(HybridSearchTest, FailuresEndTheSearch) {
    using Scores = std::vector<SearchModels::RerankScore>;
    struct Case {
        std::string name;
        bool storeChunks;
        Scores scores;
        std::string message;
    };
    // Two candidates are sent, so valid positions are 0 and 1, each exactly once. The duplicate
    // row has the right number of scores and can only be caught by looking at the positions. A
    // score list that is too short has its own message.
    const std::vector<Case> cases = {
        {"no chunks", false, {{0, 0.5}, {1, 0.5}}, "Persisted chunks are missing for reranking evidence."},
        {"one score missing", true, {{0, 0.5}}, "Reranking did not score every candidate."},
        {"duplicate index", true, {{0, 0.5}, {0, 0.4}}, "Reranking returned invalid candidate scores."},
        {"index outside the head", true, {{0, 0.5}, {2, 0.4}}, "Reranking returned invalid candidate scores."},
        {"negative index", true, {{-1, 0.5}, {1, 0.4}}, "Reranking returned invalid candidate scores."},
        {"not finite", true, {{0, std::nan("")}, {1, 0.4}}, "Reranking returned invalid candidate scores."},
    };
    for (const Case& c : cases) {
        FakeWorkspaceIndex idx;
        FakeSearchModels mdl;
        idx.lexicalHits["alpha"] = {lexicalHit("p", "a.md", 0.9, "alpha"), lexicalHit("p", "b.md", 0.8, "alpha")};
        if (c.storeChunks) {
            idx.storedChunks = {{"hash-a.md", 0, "alpha", 0, 5}, {"hash-b.md", 0, "alpha", 0, 5}};
        } else {
            // One of the two documents still has its chunk. A single candidate without stored
            // evidence is enough to end the search.
            idx.storedChunks = {{"hash-a.md", 0, "alpha", 0, 5}};
        }
        mdl.rerankAnswer = [&c](const std::vector<std::string>&) { return c.scores; };
        CandidateRetriever ret(idx, mdl);
        HybridSearch search(ret, idx, mdl);
        DocumentSearch::Request r = request();
        r.lexicalInput = "alpha";
        try {
            search.search("db", config, {"p"}, DocumentSearch::check(r), 40, [](const std::string&) {});
            ADD_FAILURE() << c.name;
        } catch (const AppException& e) {
            EXPECT_EQ(e.error().code, AppError::Code::OPERATION_FAILED) << c.name;
            EXPECT_EQ(e.error().message, c.message) << c.name;
        }
    }
}

TEST_F(HybridSearchTest, CollaboratorFailuresPassThrough) {
    DocumentSearch::Request r = request();
    r.query = "alpha";
    // The lists are lexical, vector and hyde. All three are filled, so the expansion counts as
    // complete and the failure comes from parsing the lexical variant.
    models.expansion = {{"\"unterminated"}, {"v"}, {"h"}};
    try {
        run(r);
        FAIL();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().code, AppError::Code::OPERATION_FAILED);
        EXPECT_THAT(e.error().message, HasSubstr("Query expansion produced an invalid lexical input: "));
        EXPECT_EQ(e.error().remediation, "Retry, or pass `--lex` manually.");
    }

    // A vector input that finds nothing: the index is empty for the scope.
    index.vectorHits.clear();
    DocumentSearch::Request vectorOnly = request();
    vectorOnly.vectorInput = "semantic";
    try {
        run(vectorOnly);
        FAIL();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message, "Vector index is empty for the search scope.");
    }
}

// Folding is used for comparison only. The first spelling survives with its outer blanks trimmed,
// so " One " becomes "One" and the full-width form stays as written although "abc" counts as its
// repeat. Blank inputs vanish, and the excluded text is compared by the same rule, so " query "
// removes "Query".
TEST(HybridSearchInputs, RemoveDuplicateInputs) {
    struct Case {
        std::vector<std::string> inputs;
        std::optional<std::string> excluded;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, "q", {}},
        {{" One ", "one", "ONE", "two"}, std::nullopt, {"One", "two"}},
        {{"Query", "other", "  "}, " query ", {"other"}},
        {{"\uFF21BC", "abc", "x"}, std::nullopt, {"\uFF21BC", "x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HybridSearch::removeDuplicateInputs(c.inputs, c.excluded), c.expected);
    }
}

}  // namespace
}  // namespace vesk::app

// The read queries over a fixture of three projects on a real database file:
// BM25 order, ties and scoping; the MATCH text built from a query; CJK phrase
// verification; per-project vector search merged globally; chunk reads; lookups
// by path and DocID; listings; project statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <stdexcept>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "store_test_support.hpp"
#include "vesk/infra/sqlite/sqlite_index_queries.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::testing {
namespace {

using app::AppError;
using app::WorkspaceIndex;
using domain::LexicalQuery;
using infra::SqliteIndexQueries;

const std::string kVecABody = "abcdefghijklmnopqrstuvwxyz0123";  // thirty one-character chunks

// The documents go in first because the later steps look up their ids; the chunks follow, stored
// by content hash, and then the embeddings, which name a document and a chunk index. The counts
// expected below rest on this data: alpha has 13 documents (12 ready, 1 pending), beta 6 (5 ready,
// 1 failed) and gamma 4, all ready. Adding a document here changes the statistics, listing and
// full-text counts that the tests spell out.
struct IndexQueries : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        apply({
            textDocument("alpha", "report.md", "tax report tax report tax"),
            textDocument("alpha", "notes.md", "tax notes"),
            textDocument("alpha", "twin-a.md", "twin words"),
            textDocument("alpha", "twin-b.md", "twin words"),
            textDocument("alpha", "same.md", "identical body"),
            textDocument("alpha", "docs", "folder named file"),
            textDocument("alpha", "docs/a.md", "in docs"),
            textDocument("alpha", "docs/sub/b.md", "deeper in docs"),
            textDocument("alpha", "docs2/a.md", "not in docs"),
            pendingDocument("alpha", "scan.pdf", FileType::PDF),
            textDocument("alpha", "vec-a.md", kVecABody),
            textDocument("alpha", "vec-b.md", "vector b"),
            textDocument("alpha", "tie.md", "tie body"),
            textDocument("beta", "same.md", "identical body"),
            textDocument("beta", "vec-c.md", "vector c"),
            textDocument("beta", "vec-d.md", "vector d"),
            textDocument("beta", "tie.md", "tie body"),
            textDocument("beta", "copy.md", "twin words"),
            pendingDocument("beta", "broken.pdf", FileType::PDF),
            textDocument("gamma", "cjk1.md", "report report report 東京都"),
            textDocument("gamma", "cjk2.md", "report in plain text among several other words"),
            textDocument("gamma", "cjk3.md", "東京都 and 京都庁"),
            textDocument("gamma", "cjk4.md", "東京都庁の案内"),
        });
        // The document is written as pending and then failed, which gives beta its one failed
        // document.
        index.failExtraction(idOf("beta", "broken.pdf"));

        std::vector<WorkspaceIndex::ChunkWrite> chunks;
        // Chunk i covers the offsets from i up to, but not including, i + 1, so the index, the
        // offsets and the letter of a hit all point at the same chunk.
        for (int i = 0; i < 30; ++i) chunks.push_back({i, i, i + 1, kVecABody.substr(static_cast<std::size_t>(i), 1), 1});
        index.writeChunks(sha(kVecABody), chunks);
        // Chunks belong to a content and not to a document: the one written for "tie body" serves
        // alpha and beta alike, and the one for "twin words" serves three documents. The twins get
        // no embedding below, so their chunks count while their embeddings do not.
        for (const char* body : {"vector b", "tie body", "vector c", "vector d", "twin words"}) {
            index.writeChunks(sha(body), {{0, 0, static_cast<int>(std::string(body).size()), body, 2}});
        }
        std::vector<WorkspaceIndex::EmbeddingWrite> embeddings;
        const std::int64_t vecA = idOf("alpha", "vec-a.md");
        // The thirty chunks of vec-a.md lie at distances 0.100 to 0.129 from the query vector,
        // closer than anything else in alpha. The remaining documents are at 0.05 (vec-c), 0.5
        // (vec-b), 0.7 (both tie.md) and 0.9 (vec-d), which is the ranking the vector tests
        // expect.
        for (int i = 0; i < 30; ++i) embeddings.push_back(embeddingWrite(vecA, i, vectorAt(0.1f + 0.001f * static_cast<float>(i))));
        embeddings.push_back(embeddingWrite(idOf("alpha", "vec-b.md"), 0, vectorAt(0.5f)));
        embeddings.push_back(embeddingWrite(idOf("alpha", "tie.md"), 0, vectorAt(0.7f)));
        // The same distance as alpha's tie.md, so that only the project name can order the two.
        embeddings.push_back(embeddingWrite(idOf("beta", "tie.md"), 0, vectorAt(0.7f)));
        embeddings.push_back(embeddingWrite(idOf("beta", "vec-c.md"), 0, vectorAt(0.05f)));
        embeddings.push_back(embeddingWrite(idOf("beta", "vec-d.md"), 0, vectorAt(0.9f)));
        index.writeEmbeddings(embeddings);
    }

    // Parses the query text first, so that the tests go through the same query syntax, with
    // phrases, exclusions and a last-word prefix, that the search is given.
    std::vector<WorkspaceIndex::SearchHit> lexical(const std::vector<std::string>& projects, const std::string& query,
                                                   int limit = 20) {
        return index.lexicalSearch(dbFile, projects, LexicalQuery::parse(query), limit);
    }

    // Joins project and path in the order of the hits, so one comparison checks the scope, the
    // ranking and the absence of duplicates.
    static std::vector<std::string> paths(const std::vector<WorkspaceIndex::SearchHit>& hits) {
        std::vector<std::string> result;
        for (const auto& hit : hits) result.push_back(hit.project + "/" + hit.path);
        return result;
    }

    static std::vector<std::string> paths(const std::vector<WorkspaceIndex::DocumentRead>& documents) {
        std::vector<std::string> result;
        for (const auto& document : documents) result.push_back(document.project + "/" + document.path);
        return result;
    }

    // No test creates this file. A call that answers, or refuses its arguments, with this path has
    // therefore not needed the database; opening it gives the incompatible-index failure instead.
    const std::filesystem::path missingFile = temp.root() / "missing.db";
};

// --- Full-text search ---

TEST_F(IndexQueries, LexicalHitsComeBestFirstWithBoundedScoresAndWholeBodies) {
    // The word stands three times among the five of report.md and once among the two of notes.md,
    // and the repeated one ranks higher.
    auto hits = lexical({"alpha"}, "tax");

    ASSERT_EQ(paths(hits), (std::vector<std::string>{"alpha/report.md", "alpha/notes.md"}));
    EXPECT_GT(hits[0].score, hits[1].score);
    EXPECT_GT(hits[1].score, 0.0);
    EXPECT_LT(hits[0].score, 1.0);
    EXPECT_EQ(hits[0].evidenceBody, "tax report tax report tax");
    EXPECT_EQ(hits[0].documentBody, hits[0].evidenceBody);
    EXPECT_EQ(hits[0].contentHash, sha("tax report tax report tax"));
    // A full-text hit has the whole body as its evidence, so it names no chunk and no offsets;
    // vector hits do.
    EXPECT_FALSE(hits[0].chunkIndex.has_value());
    EXPECT_FALSE(hits[0].evidenceStartOffset.has_value());
}

TEST_F(IndexQueries, EqualBm25ValuesAreOrderedByProjectThenPath) {
    // The projects are passed with beta first, so the expected order cannot come from the order of
    // the arguments.
    auto acrossProjects = lexical({"beta", "alpha"}, "identical");
    ASSERT_EQ(paths(acrossProjects), (std::vector<std::string>{"alpha/same.md", "beta/same.md"}));
    // Exact equality matters here: with any difference in score the order would come from the
    // ranking, and the tie-break would go untested.
    EXPECT_EQ(acrossProjects[0].score, acrossProjects[1].score);

    auto withinProject = lexical({"alpha"}, "twin");
    ASSERT_EQ(paths(withinProject), (std::vector<std::string>{"alpha/twin-a.md", "alpha/twin-b.md"}));
    EXPECT_EQ(withinProject[0].score, withinProject[1].score);
}

// Written in the reverse of the expected order, so that neither rowid order
// nor insertion order can stand in for project-then-path among equal scores.
TEST_F(IndexQueries, TiesCutByTheLimitKeepTheProjectThenPathOrder) {
    apply({
        textDocument("beta", "b.md", "boundary tie words"),
        textDocument("beta", "a.md", "boundary tie words"),
        textDocument("alpha", "z.md", "boundary tie words"),
        textDocument("alpha", "b.md", "boundary tie words"),
        textDocument("alpha", "a.md", "boundary tie words"),
        textDocument("alpha", "worse.md", "boundary among several more words"),
        textDocument("beta", "best.md", "boundary boundary tie"),
    });
    // best.md has the word twice among three and leads; worse.md has it once among five and comes
    // last. The five documents between them share one body and differ only in project and path.
    const std::vector<std::string> ranked = {"beta/best.md", "alpha/a.md", "alpha/b.md", "alpha/z.md",
                                             "beta/a.md",    "beta/b.md",  "alpha/worse.md"};
    const auto all = lexical({"beta", "alpha"}, "boundary", 20);
    ASSERT_EQ(paths(all), ranked);
    for (std::size_t tied = 2; tied < 5; ++tied) EXPECT_EQ(all[1].score, all[tied + 1].score);
    // The tied documents hold ranks 2 to 6, so limits 2 to 5 cut through the middle of the tie.
    // Each answer has to be the start of the full ranking, which fails if the limit is applied
    // before the ties are put in order.
    for (int limit = 1; limit <= 7; ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        EXPECT_EQ(paths(lexical({"alpha", "beta"}, "boundary", limit)),
                  std::vector<std::string>(ranked.begin(), ranked.begin() + limit));
    }
}

TEST_F(IndexQueries, LexicalSearchIsScopedToTheDistinctRequestedProjectsAndLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> projects;
        std::string query;
        int limit;
        std::vector<std::string> expected;
    };
    // Three documents hold "twin", so the limit of 2 leaves out beta/copy.md. "body:tax" would be
    // a column filter in FTS5 and find both tax documents; quoted as the phrase "body tax" it
    // finds none.
    const Case cases[] = {
        {"one project", {"beta"}, "identical", 20, {"beta/same.md"}},
        {"a project named twice", {"beta", "beta"}, "identical", 20, {"beta/same.md"}},
        {"an unknown project", {"delta"}, "identical", 20, {}},
        {"limit cuts the tail", {"alpha", "beta"}, "twin", 2, {"alpha/twin-a.md", "alpha/twin-b.md"}},
        {"prefix of the last word", {"alpha"}, "repo", 20, {"alpha/report.md"}},
        {"exclusion", {"alpha"}, "tax -notes", 20, {"alpha/report.md"}},
        {"phrase", {"alpha"}, "\"report tax\"", 20, {"alpha/report.md"}},
        {"path words through the title", {"alpha"}, "docs2", 20, {"alpha/docs2/a.md"}},
        {"nothing matches", {"alpha"}, "absent", 20, {}},
        {"FTS5 syntax in a term is plain text", {"alpha"}, "body:tax", 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths(lexical(c.projects, c.query, c.limit)), c.expected);
    }
}

TEST_F(IndexQueries, ARankedDocumentWithoutItsBodyIsSkippedWithoutUsingUpTheLimit) {
    // Only a database written without foreign keys can lose a referenced body.
    db().execute("PRAGMA foreign_keys = OFF");
    // Takes away only the stored body of report.md; its document row and full-text row stay
    // behind.
    auto remove = db().prepare("DELETE FROM contents WHERE content_hash = ?");
    remove.bind(1, sha("tax report tax report tax")).run();
    db().execute("PRAGMA foreign_keys = ON");

    // report.md still ranks first in the full-text index.
    EXPECT_EQ(paths(lexical({"alpha"}, "tax", 1)), std::vector<std::string>{"alpha/notes.md"});
    // A larger limit does not bring the document back either.
    EXPECT_EQ(paths(lexical({"alpha"}, "tax", 5)), std::vector<std::string>{"alpha/notes.md"});
    // The exclusion removes notes.md and the missing body removes report.md, so nothing is left to
    // fill the limit.
    EXPECT_EQ(paths(lexical({"alpha"}, "tax -notes", 1)), std::vector<std::string>{});
}

TEST_F(IndexQueries, EmptyScopesAndLimitsAnswerWithoutOpeningTheDatabase) {
    const auto query = LexicalQuery::parse("tax");
    // The file does not exist, so an attempt to open it would raise a failure instead of giving an
    // empty answer.
    EXPECT_TRUE(index.lexicalSearch(missingFile, {}, query, 10).empty());
    EXPECT_TRUE(index.lexicalSearch(missingFile, {"alpha"}, query, 0).empty());
    EXPECT_TRUE(index.vectorSearch(missingFile, {}, unitVector(), 10).empty());
    EXPECT_TRUE(index.vectorSearch(missingFile, {"alpha"}, unitVector(), 0).empty());
    EXPECT_TRUE(index.chunks(missingFile, {}).empty());

    // The embedding is checked before the empty scope is noticed.
    auto failure = appFailure([&] { index.vectorSearch(missingFile, {}, std::vector<float>(767, 0.0f), 10); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message, "Embedding vectors must contain exactly 768 values.");
}

TEST_F(IndexQueries, CjkPhrasesAreVerifiedAgainstTheOriginalBody) {
    // Only cjk1 holds the excluded phrase, and it ranks first on "report":
    // it is dropped without using up the limit of one.
    ASSERT_EQ(paths(lexical({"gamma"}, "report", 1)), std::vector<std::string>{"gamma/cjk1.md"});
    // The match expression cannot carry an excluded CJK phrase, so the exclusion is applied to the
    // bodies after the full-text query. With a limit of one, the search has to go on past the
    // rejected cjk1 to reach cjk2.
    EXPECT_EQ(paths(lexical({"gamma"}, "report -\"東京都\"", 1)), std::vector<std::string>{"gamma/cjk2.md"});
    // cjk3 holds every n-gram of the phrase, but not the phrase itself.
    EXPECT_EQ(paths(lexical({"gamma"}, "\"東京都庁\"")), std::vector<std::string>{"gamma/cjk4.md"});
    // Without quotes the n-grams are enough and the body is not checked for the phrase, so cjk3 is
    // found too. The paths are sorted because the ranking of the two is not the point here.
    auto terms = paths(lexical({"gamma"}, "東京都庁"));
    std::sort(terms.begin(), terms.end());
    EXPECT_EQ(terms, (std::vector<std::string>{"gamma/cjk3.md", "gamma/cjk4.md"}));
}

TEST(IndexQueriesMatchExpression, EveryTokenIsQuotedAndClausesAreCombined) {
    struct Case {
        std::string query;
        std::string expected;
    };
    // The star marks a prefix search and is given to words, not to quoted phrases. CJK text
    // becomes its single characters and pairs joined by AND: 東京 gives 東, 京 and 東京. An excluded CJK
    // phrase is left out altogether, as its n-grams would also exclude documents that hold the
    // pieces but not the phrase. Operators such as NEAR and OR end up lowercase inside quotes,
    // where FTS5 reads them as plain words.
    const Case cases[] = {
        {"report notes \"tax return\" -old", "\"report\"* AND \"notes\"* AND \"tax return\" NOT \"old\"*"},
        {"fooBar2", "\"foo bar 2\"*"},
        {"e-mail", "\"e mail\"*"},
        {"東京", "\"東\"* AND \"京\"* AND \"東京\"*"},
        {"\"東京\"", "\"東\" AND \"京\" AND \"東京\""},
        {"tax -東京", "\"tax\"* NOT (\"東\"* AND \"京\"* AND \"東京\"*)"},
        {"tax -\"東京\"", "\"tax\"*"},
        {"NEAR(a b) OR c*", "\"near a\"* AND \"b\"* AND \"or\"* AND \"c\"*"},
        {"col:tax^", "\"col tax\"*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(SqliteIndexQueries::buildLexicalMatchExpression(LexicalQuery::parse(c.query)), c.expected);
    }
    // Inside an FTS5 string a double quote is written twice; a single one would end the string
    // early.
    EXPECT_EQ(SqliteIndexQueries::quoteFtsToken("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(IndexQueriesScores, ScoresStayWithinTheirRangesForEveryInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double input;
        double lexical;
        double vector;
    };
    // The lexical score is |x| / (1 + |x|), so -3 gives 3 / 4 = 0.75 whatever the sign. The vector
    // score is 1 / (1 + d), so 3 gives 0.25, and a finite distance below zero counts as zero and
    // gives 1. Values that are not finite need answers of their own, as the formulas would yield
    // NaN.
    const Case cases[] = {
        {0.0, 0.0, 1.0}, {-1.0, 0.5, 1.0}, {1.0, 0.5, 0.5}, {-3.0, 0.75, 1.0}, {3.0, 0.75, 0.25},
        {nan, 0.0, 0.0}, {inf, 1.0, 0.0}, {-inf, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_DOUBLE_EQ(SqliteIndexQueries::lexicalScore(c.input), c.lexical);
        // The tiny tolerance makes this an exact comparison for ordinary scores, yet lets the
        // score for NaN be slightly above zero, as the check after the loop demands.
        EXPECT_NEAR(SqliteIndexQueries::vectorScore(c.input), c.vector, 1e-300);
    }
    EXPECT_GT(SqliteIndexQueries::vectorScore(nan), 0.0);
}

TEST_F(IndexQueries, AMissingOrForeignDatabaseIsTheIncompatibleIndexFailure) {
    writeFile(temp.root() / "foreign.db", "not a database at all, just text");
    // One path has no file behind it, and the other has a file that is no SQLite database; both
    // have to end in the same failure.
    for (const auto& file : {missingFile, temp.root() / "foreign.db"}) {
        SCOPED_TRACE(file.string());
        // The two statistics calls fail even with an empty project list: unlike the searches, they
        // open the database before they can answer with nothing.
        const std::vector<std::function<void()>> calls = {
            [&] { index.lexicalSearch(file, {"alpha"}, LexicalQuery::parse("tax"), 5); },
            [&] { index.vectorSearch(file, {"alpha"}, unitVector(), 5); },
            [&] { index.chunks(file, {sha("x")}); },
            [&] { index.findDocument(file, "alpha", "a.md", 10); },
            [&] { index.readMatchingDocuments(file, "alpha", [](std::string_view) { return true; }, 10); },
            [&] { index.findReadyDocumentsByDocId(file, "@abcdef", 10); },
            [&] { index.listDocuments(file, "alpha", std::nullopt); },
            [&] { index.projectStats(file, {}); },
            [&] { index.projectStatusCounts(file, {}); },
        };
        for (const auto& call : calls) {
            auto failure = appFailure(call);
            ASSERT_TRUE(failure.has_value());
            // A search from position 0 returns 0 only if the message starts with this text, so
            // further detail may follow it.
            EXPECT_EQ(failure->error().message.rfind(
                          "The workspace index database is missing, corrupt, or incompatible.", 0),
                      0u);
            EXPECT_EQ(failure->error().remediation, "Run `vesk sync`.");
        }
    }
}

TEST_F(IndexQueries, ReadsRunOnOtherThreadsWhileAWriteHoldsTheIndex) {
    // Runs inside the transaction and waits there for the readers. If a read needed the lock this
    // thread holds, neither side could go on and the test would hang rather than fail.
    auto uncommittedWrite = [&](infra::SqliteConnection& writer) {
        writer.execute("DELETE FROM fts_index");
        writer.execute("DELETE FROM vectors");
        // Reads take no index lock, so they finish while this thread holds it,
        // and they see only what was committed.
        auto lexicalHits = std::async(std::launch::async, [&] { return paths(lexical({"alpha"}, "tax")); });
        // The async policy forces a thread of its own; a deferred call would run inside get(), on
        // the very thread that is writing.
        auto vectorHits = std::async(std::launch::async, [&] {
            return paths(index.vectorSearch(dbFile, {"beta"}, unitVector(), 1));
        });
        auto stats = std::async(std::launch::async, [&] { return index.projectStats(dbFile, {"alpha"}); });
        EXPECT_EQ(lexicalHits.get(), (std::vector<std::string>{"alpha/report.md", "alpha/notes.md"}));
        EXPECT_EQ(vectorHits.get(), std::vector<std::string>{"beta/vec-c.md"});
        EXPECT_EQ(stats.get().at("alpha").lexical, 12);
        // Leaving by an exception makes executeTransaction roll back, so the two deletions never
        // reach the database.
        throw std::runtime_error("roll back");
    };
    EXPECT_THROW(index.executeTransaction(uncommittedWrite), std::runtime_error);
    // Every ready document has its full-text row again: 12 in alpha, 5 in beta and 4 in gamma make
    // 21.
    EXPECT_EQ(count("fts_index"), 21);
}

// --- Vector search ---

TEST_F(IndexQueries, VectorSearchMergesPerProjectAnswersIntoOneGlobalRanking) {
    // The limit of 10 exceeds the six documents that have vectors, so the whole ranking shows,
    // from distance 0.05 to 0.9, each document once.
    auto hits = index.vectorSearch(dbFile, {"alpha", "beta"}, unitVector(), 10);

    EXPECT_EQ(paths(hits), (std::vector<std::string>{"beta/vec-c.md", "alpha/vec-a.md", "alpha/vec-b.md",
                                                     "alpha/tie.md", "beta/tie.md", "beta/vec-d.md"}));
    // The closest chunk stands for its document.
    const auto& vecA = hits[1];
    // Chunk 0 is the nearest of the thirty at distance 0.1, so its letter and offsets are the
    // evidence while documentBody still holds the whole text.
    EXPECT_EQ(vecA.chunkIndex, 0);
    EXPECT_EQ(vecA.evidenceBody, "a");
    EXPECT_EQ(vecA.evidenceStartOffset, 0);
    EXPECT_EQ(vecA.evidenceEndOffset, 1);
    EXPECT_EQ(vecA.documentBody, kVecABody);
    // The score for distance 0.1 is 1 / (1 + 0.1), about 0.909. The tolerance leaves room for the
    // single precision of the stored vectors.
    EXPECT_NEAR(vecA.score, 1.0 / 1.1, 1e-6);
    // Both tie.md files lie at 0.7, and their equal scores show that the project name put alpha
    // first.
    EXPECT_EQ(hits[3].score, hits[4].score);
}

// Alpha alone would fill a limit of 2 with vec-a and vec-b. The merge has to put vec-c, at 0.05,
// in front of them and drop vec-b.
TEST_F(IndexQueries, VectorSearchTakesTheGlobalBestAcrossPartitions) {
    // alpha is asked first, but the best document overall lives in beta.
    EXPECT_EQ(paths(index.vectorSearch(dbFile, {"alpha", "beta"}, unitVector(), 2)),
              (std::vector<std::string>{"beta/vec-c.md", "alpha/vec-a.md"}));
    EXPECT_EQ(paths(index.vectorSearch(dbFile, {"beta", "beta"}, unitVector(), 1)),
              std::vector<std::string>{"beta/vec-c.md"});
}

// The limit counts documents, while the vector table returns chunks. For a limit of 2, even the
// nearest thirty chunks yield one document; vec-b.md comes as the thirty-first, so the search has
// to ask for more neighbours until it has enough documents or the project has no more vectors.
TEST_F(IndexQueries, VectorSearchWidensPastADocumentThatCrowdsTheTop) {
    // The thirty closest chunks of alpha all belong to vec-a.
    EXPECT_EQ(paths(index.vectorSearch(dbFile, {"alpha"}, unitVector(), 2)),
              (std::vector<std::string>{"alpha/vec-a.md", "alpha/vec-b.md"}));
    // More documents are asked for than the partition holds, also past the
    // largest k the vector table takes, and a project without vectors.
    for (int limit : {3, 4, 50, 5000}) {
        SCOPED_TRACE(limit);
        // Alpha's 32 vectors belong to three documents. A limit of 3 is just met, and the larger
        // ones have to stop at three instead of widening without end.
        EXPECT_EQ(paths(index.vectorSearch(dbFile, {"alpha", "no-such-project"}, unitVector(), limit)),
                  (std::vector<std::string>{"alpha/vec-a.md", "alpha/vec-b.md", "alpha/tie.md"}));
    }
    EXPECT_TRUE(index.vectorSearch(dbFile, {"no-such-project"}, unitVector(), 5).empty());
}

TEST_F(IndexQueries, VectorHitsOfDocumentsThatAreNoLongerReadyAreDropped) {
    index.failExtraction(idOf("beta", "vec-c.md"));  // drops its embeddings and vector
    // The order matters: vec-c.md fails while the trigger still exists and loses its vector,
    // whereas vec-d.md fails afterwards and keeps it. The second can be dropped only by the query
    // looking at the document's status.
    db().execute("DROP TRIGGER documents_vector_invalidate_au");
    index.failExtraction(idOf("beta", "vec-d.md"));  // keeps them, as a stale row would

    EXPECT_EQ(paths(index.vectorSearch(dbFile, {"beta"}, unitVector(), 5)), std::vector<std::string>{"beta/tie.md"});
}

// --- Chunks, documents and listings ---

TEST_F(IndexQueries, ChunksAreReadByContentHashThenIndex) {
    const std::string tie = sha("tie body");
    const std::string vecA = sha(kVecABody);
    // One hash is asked for twice and one is unknown: the repeat adds no rows and the unknown hash
    // is no error, leaving 30 + 1 chunks.
    auto chunks = index.chunks(dbFile, {vecA, tie, vecA, sha("no such content")});

    ASSERT_EQ(chunks.size(), 31u);
    // Which of the two hashes sorts first cannot be seen from the texts, so the test works it out.
    const std::string first = std::min(tie, vecA);
    EXPECT_EQ(chunks.front().contentHash, first);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const auto& previous = chunks[i - 1];
        const auto& current = chunks[i];
        // The comparison is strict, so it rules out a chunk returned twice as well as a wrong
        // order.
        EXPECT_TRUE(previous.contentHash < current.contentHash ||
                    (previous.contentHash == current.contentHash && previous.index < current.index));
    }
    auto tieChunk = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.contentHash == tie; });
    EXPECT_EQ(*tieChunk, (WorkspaceIndex::ChunkRead{tie, 0, "tie body", 0, 8}));
}

TEST_F(IndexQueries, FindDocumentInlinesTheBodyOnlyWithinTheLimit) {
    // "tax notes" is exactly 9 bytes long, so the limit is inclusive: 9 still brings the body and
    // 8 does not.
    auto exact = index.findDocument(dbFile, "alpha", "notes.md", 9);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->body, "tax notes");
    EXPECT_EQ(exact->bodySizeBytes, 9);
    EXPECT_EQ(exact->status, ExtractionStatus::READY);
    EXPECT_EQ(exact->fileType, FileType::TEXT);
    EXPECT_EQ(exact->contentHash, sha("tax notes"));

    auto over = index.findDocument(dbFile, "alpha", "notes.md", 8);
    ASSERT_TRUE(over.has_value());
    EXPECT_FALSE(over->body.has_value());
    // The true size is reported although the body is held back, which lets a caller tell a body
    // that is too large from one that does not exist.
    EXPECT_EQ(over->bodySizeBytes, 9);

    auto wide = index.findDocument(dbFile, "gamma", "cjk4.md", 1000);
    // The size counts bytes and not characters: these seven characters take three bytes each in
    // UTF-8, 21 in all.
    EXPECT_EQ(wide->bodySizeBytes, static_cast<std::int64_t>(std::string("東京都庁の案内").size()));

    // A document without extracted text is found all the same, with size 0 and neither body nor
    // hash.
    auto pending = index.findDocument(dbFile, "alpha", "scan.pdf", 1000);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->status, ExtractionStatus::PENDING);
    EXPECT_EQ(pending->fileType, FileType::PDF);
    EXPECT_EQ(pending->bodySizeBytes, 0);
    EXPECT_FALSE(pending->body.has_value());
    EXPECT_FALSE(pending->contentHash.has_value());

    // The path exists in alpha but not in beta, and an absent document is an empty result rather
    // than a failure.
    EXPECT_FALSE(index.findDocument(dbFile, "beta", "notes.md", 1000).has_value());
}

TEST_F(IndexQueries, ReadMatchingDocumentsReadsTheAcceptedPathsInOrderAsFindDocumentDoes) {
    // Keeps every path the predicate is offered, which shows below that it is asked about alpha's
    // 13 documents, the pending one included, and about no others.
    std::vector<std::string> asked;
    const auto underDocsOrPdf = [&asked](std::string_view path) {
        asked.emplace_back(path);
        return path.starts_with("docs/") || path.ends_with(".pdf") || path == "notes.md";
    };
    // The limits lie on either side of the 9 bytes of notes.md. The 7 bytes of docs/a.md fit both
    // times and the 14 of docs/sub/b.md neither time.
    for (const std::int64_t limit : {std::int64_t{8}, std::int64_t{9}}) {
        asked.clear();
        const auto found = index.readMatchingDocuments(dbFile, "alpha", underDocsOrPdf, limit);
        std::vector<std::string> paths;
        for (const auto& document : found) {
            paths.push_back(document.path);
            // findDocument is the reference: both ways of reading have to agree in every field,
            // also where the body is held back.
            EXPECT_EQ(document, index.findDocument(dbFile, "alpha", document.path, limit)) << document.path << " " << limit;
        }
        // A pending document has no body and is still found; beta's rows are never offered.
        EXPECT_EQ(paths, (std::vector<std::string>{"docs/a.md", "docs/sub/b.md", "notes.md", "scan.pdf"}));
        // Position 2 is notes.md, the one document whose body depends on which limit is in use.
        EXPECT_EQ(found[2].body.has_value(), limit == 9);
        EXPECT_EQ(asked.size(), 13u);
    }
    EXPECT_TRUE(index.readMatchingDocuments(dbFile, "alpha", [](std::string_view) { return false; }, 10).empty());
    // An unknown project gives an empty list, even with a predicate that accepts every path.
    EXPECT_TRUE(index.readMatchingDocuments(dbFile, "delta", [](std::string_view) { return true; }, 10).empty());
    // A failing predicate fails the read; it never passes for a match or a miss.
    const auto failure = appFailure([&] {
        // The exception comes from the caller's own code, yet it arrives as the application
        // failure of this read.
        index.readMatchingDocuments(
            dbFile, "alpha", [](std::string_view) -> bool { throw support::InvalidArgument("bad pattern"); }, 10);
    });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message.rfind("Could not read the indexed document.", 0), 0u) << failure->error().message;
}

TEST_F(IndexQueries, LookupsRefuseBlankArgumentsBeforeOpeningTheDatabase) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // Every call names the missing file, so a check made after opening would show the
    // incompatible-index message instead. In a list of projects, one blank name refuses the call
    // although the other is valid.
    const Case cases[] = {
        {"findDocument project", [&] { index.findDocument(missingFile, " ", "a.md", 1); }, "The project must not be blank."},
        {"findDocument path", [&] { index.findDocument(missingFile, "alpha", "", 1); }, "The path must not be blank."},
        {"readMatchingDocuments project",
         [&] { index.readMatchingDocuments(missingFile, "", [](std::string_view) { return true; }, 1); },
         "The project must not be blank."},
        {"DocID", [&] { index.findReadyDocumentsByDocId(missingFile, "\t", 1); }, "The DocID must not be blank."},
        {"listDocuments project", [&] { index.listDocuments(missingFile, "", std::nullopt); },
         "The project must not be blank."},
        {"a blank name in a list", [&] { index.projectStats(missingFile, {"alpha", " "}); },
         "The project must not be blank."},
        {"a blank name in the counts' list", [&] { index.projectStatusCounts(missingFile, {"alpha", ""}); },
         "The project must not be blank."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = appFailure(c.call);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message, c.message);
        // The remediation differs from the `vesk sync` advice given for an unusable database,
        // because here the arguments are at fault.
        EXPECT_EQ(failure->error().remediation, "Run the corresponding `vesk system` command again.");
    }
}

TEST_F(IndexQueries, ADocIdFindsEveryReadyDocumentSharingItInAnyCase) {
    // The DocID is derived from the content hash, so the three documents with this same body share
    // it across projects.
    const std::string docId = *app::docId(sha("twin words"));
    const std::vector<std::string> expected = {"alpha/twin-a.md", "alpha/twin-b.md", "beta/copy.md"};

    EXPECT_EQ(paths(index.findReadyDocumentsByDocId(dbFile, docId, 100)), expected);
    EXPECT_EQ(paths(index.findReadyDocumentsByDocId(dbFile, support::toUpperRoot(docId), 100)), expected);
    // The last argument limits the size of the body and not the number of documents: with 5, the
    // 10-byte body is held back but its size is still reported.
    auto documents = index.findReadyDocumentsByDocId(dbFile, docId, 5);
    EXPECT_FALSE(documents[0].body.has_value());
    EXPECT_EQ(documents[0].bodySizeBytes, 10);
    EXPECT_TRUE(index.findReadyDocumentsByDocId(dbFile, "@zzzzzz", 100).empty());
}

TEST_F(IndexQueries, ListingsMatchTheExactPathOrAFolderPrefix) {
    struct Case {
        std::optional<std::string> prefix;
        std::vector<std::string> expected;
    };
    // "docs" is both a file and a folder here: without a slash it finds both, with one only what
    // is inside. A prefix has to end at a path separator, so "doc" finds nothing and docs2/a.md is
    // not taken for a part of docs.
    const Case cases[] = {
        {"docs", {"alpha/docs", "alpha/docs/a.md", "alpha/docs/sub/b.md"}},
        {"docs/", {"alpha/docs/a.md", "alpha/docs/sub/b.md"}},
        {"docs/sub", {"alpha/docs/sub/b.md"}},
        {"doc", {}},
        {"notes.md", {"alpha/notes.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.value_or("<absent>"));
        EXPECT_EQ(paths(index.listDocuments(dbFile, "alpha", c.prefix)), c.expected);
    }

    auto all = index.listDocuments(dbFile, "alpha", std::nullopt);
    EXPECT_EQ(all.size(), 13u);
    // An empty prefix means the same as an absent one.
    EXPECT_EQ(paths(index.listDocuments(dbFile, "alpha", "")), paths(all));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
    for (const auto& document : all) {
        // A listing leaves out the bodies and their sizes, so 0 here does not mean that a document
        // is empty.
        EXPECT_EQ(document.bodySizeBytes, 0) << document.path;
        EXPECT_FALSE(document.body.has_value()) << document.path;
    }
}

// --- Project statistics ---

TEST_F(IndexQueries, ProjectStatisticsCountEveryRequestedProjectInOneAnswer) {
    // The repeated name gives one entry and the unknown one an entry of zeros, so three entries
    // answer four names.
    auto stats = index.projectStats(dbFile, {"alpha", "beta", "nobody", "alpha"});

    ASSERT_EQ(stats.size(), 3u);
    // Alpha's 34 chunks are 30 of vec-a.md and one each of vec-b.md, tie.md and the two twins. The
    // twins have no embeddings, which leaves 32.
    const auto& alpha = stats.at("alpha");
    // Chunks count per document: the twin content is counted for both twins.
    EXPECT_EQ((std::vector<std::int64_t>{alpha.documents, alpha.ready, alpha.pending, alpha.failed, alpha.lexical,
                                         alpha.chunks, alpha.embeddings, alpha.vectors}),
              (std::vector<std::int64_t>{13, 12, 1, 0, 12, 34, 32, 32}));
    const auto& beta = stats.at("beta");
    // Beta's four chunks are those of vec-c.md, vec-d.md, tie.md and copy.md; copy.md has no
    // embedding, hence 3.
    EXPECT_EQ((std::vector<std::int64_t>{beta.documents, beta.ready, beta.pending, beta.failed, beta.lexical,
                                         beta.chunks, beta.embeddings, beta.vectors}),
              (std::vector<std::int64_t>{6, 5, 0, 1, 5, 4, 3, 3}));
    ASSERT_TRUE(alpha.updatedAt.has_value());
    EXPECT_TRUE(std::regex_match(*alpha.updatedAt, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << *alpha.updatedAt;
    EXPECT_EQ(stats.at("nobody"), WorkspaceIndex::ProjectStats::empty());

    EXPECT_TRUE(index.projectStats(dbFile, {}).empty());

    // A vector deleted leaves its embedding without one, and the count says so.
    db().execute("DELETE FROM vectors WHERE rowid = (SELECT MIN(rowid) FROM vectors WHERE project_name = 'beta')");
    // One of beta's three vectors is gone, and alpha's count shows that the other project is not
    // touched.
    const auto after = index.projectStats(dbFile, {"alpha", "beta"});
    EXPECT_EQ(after.at("beta").vectors, 2);
    EXPECT_EQ(after.at("alpha").vectors, 32);
}

// The chunk and embedding counts skip their per-document probes when a table
// is empty; the other counts stay as they were.
TEST_F(IndexQueries, ProjectStatisticsWithoutEmbeddingsOrChunksCountZeroOfThem) {
    // Flattens five counts for each project, alpha first, so the expected lists below read as
    // documents, ready, lexical, chunks and embeddings, twice over.
    const auto counts = [&] {
        const auto stats = index.projectStats(dbFile, {"alpha", "beta"});
        std::vector<std::int64_t> all;
        for (const char* name : {"alpha", "beta"}) {
            const auto& entry = stats.at(name);
            for (std::int64_t value : {entry.documents, entry.ready, entry.lexical, entry.chunks, entry.embeddings}) {
                all.push_back(value);
            }
        }
        return all;
    };
    // The embeddings go first, while the chunks are still there, so the first check shows that an
    // empty embeddings table leaves the chunk counts of 34 and 4 alone.
    db().execute("DELETE FROM embeddings");
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{13, 12, 12, 34, 0, 6, 5, 5, 4, 0}));
    db().execute("DELETE FROM chunks");
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{13, 12, 12, 0, 0, 6, 5, 5, 0, 0}));
}

TEST_F(IndexQueries, TheLexicalCountFollowsTheFullTextRowsThemselves) {
    // A ready document whose full-text row is gone, and a pending one that has
    // a stray row: the count is of rows, not of ready documents.
    db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(idOf("alpha", "notes.md")));
    auto stray = db().prepare("INSERT INTO fts_index(rowid, title, body) VALUES (?, 'scan', 'stray')");
    // A full-text row carries the id of its document as rowid, which is how this stray row comes
    // to count for alpha.
    stray.bind(1, idOf("alpha", "scan.pdf")).run();
    db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(idOf("beta", "tie.md")));

    auto stats = index.projectStats(dbFile, {"alpha", "beta"});
    // Alpha loses the row of notes.md and gains the stray one, 12 - 1 + 1 = 12. Beta only loses a
    // row, 5 - 1 = 4.
    EXPECT_EQ(stats.at("alpha").lexical, 12);
    EXPECT_EQ(stats.at("beta").lexical, 4);
    EXPECT_EQ(stats.at("alpha").ready, 12);
}

// --- Status counts ---

using StatusCounts = WorkspaceIndex::StatusCounts;

TEST_F(IndexQueries, StatusCountsAreTheStatisticsOwnCountsForEachRequestedProject) {
    const std::vector<std::string> projects = {"alpha", "beta", "gamma", "nobody", "alpha"};
    const auto stats = index.projectStats(dbFile, projects);
    // On the write connection the fixture holds open, and on a connection of their own.
    infra::SqliteWorkspaceIndex reader{temp.root() / "data", "linux-x86_64"};
    // Both sources have to give the same numbers, whether or not they already hold a write
    // connection to this database.
    for (infra::SqliteWorkspaceIndex* source : {&index, &reader}) {
        const auto counts = source->projectStatusCounts(dbFile, projects);
        EXPECT_EQ(counts, (std::map<std::string, StatusCounts>{{"alpha", {12, 1, 0}},
                                                                {"beta", {5, 0, 1}},
                                                                {"gamma", {4, 0, 0}},
                                                                {"nobody", {0, 0, 0}}}));
        for (const auto& [name, entry] : stats) {
            // Ties the short answer to the full statistics, so the two cannot drift apart in what
            // they call ready, pending or failed.
            EXPECT_EQ(counts.at(name), (StatusCounts{entry.ready, entry.pending, entry.failed})) << name;
        }
        EXPECT_TRUE(source->projectStatusCounts(dbFile, {}).empty());
    }
}

TEST_F(IndexQueries, StatusCountsSeeOnlyCommittedRowsWhileAWriteIsUnderWay) {
    // Five ready, none pending, one failed. Counting the uncommitted update would give none ready
    // and six pending instead.
    const StatusCounts committed{5, 0, 1};
    auto uncommittedWrite = [&](infra::SqliteConnection& writer) {
        writer.execute("UPDATE documents SET content_hash = NULL, extraction_status = 'pending' "
                       "WHERE project_name = 'beta'");
        // Another thread finds the write connection taken; this one finds it
        // inside a transaction. Neither may count what is not committed.
        auto elsewhere = std::async(std::launch::async, [&] { return index.projectStatusCounts(dbFile, {"beta"}); });
        EXPECT_EQ(elsewhere.get().at("beta"), committed);
        // The call comes from the thread that is writing, where using the open write connection
        // would show the changed rows.
        EXPECT_EQ(index.projectStatusCounts(dbFile, {"beta"}).at("beta"), committed);
        throw std::runtime_error("roll back");
    };
    EXPECT_THROW(index.executeTransaction(uncommittedWrite), std::runtime_error);
    // After the rollback the write connection is free again, and the counts are still the
    // committed ones.
    EXPECT_EQ(index.projectStatusCounts(dbFile, {"beta"}).at("beta"), committed);
}

TEST_F(IndexQueries, StatusCountsOfAnotherDatabaseComeFromThatDatabase) {
    const std::filesystem::path emptyFile = temp.root() / "workspace" / "empty.db";
    {
        // Creates a valid index without documents. The inner scope destroys this second instance
        // before the fixture's own index reads the file.
        infra::SqliteWorkspaceIndex other{temp.root() / "data", "linux-x86_64"};
        FakeToken otherToken;
        other.openOrRebuildForScan(emptyFile, otherToken);
    }
    // The fixture's write connection stays open on its own database.
    EXPECT_EQ(index.projectStatusCounts(emptyFile, {"alpha", "beta"}),
              (std::map<std::string, StatusCounts>{{"alpha", {0, 0, 0}}, {"beta", {0, 0, 0}}}));
    // Reading the other file has not turned the fixture's index away from its own database.
    EXPECT_EQ(index.projectStatusCounts(dbFile, {"beta"}).at("beta"), (StatusCounts{5, 0, 1}));
}

}  // namespace
}  // namespace vesk::testing

/*
 * Drives the document search from request to assembled results against fakes for configuration,
 * index and models. A request is validated first, then its project scope is resolved, then
 * candidates are retrieved, and finally hits become items with a virtual path, line, context and
 * snippet. Further tests call CandidateRetriever and the static helpers directly. The fakes record
 * their calls, which lets a test prove that a step did not run or which limit and scope it
 * received.
 */
#include "vesk/app/search/document_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/search/search_fakes.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/search/candidate_retriever.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

using testing::FakeConfigStore;
using testing::FakeSearchModels;
using testing::FakeWorkspaceIndex;
using testing::embedding;
using testing::lexicalHit;
using testing::vectorHit;
using ::testing::ElementsAre;
using Mode = DocumentSearch::Mode;

// The flag controls only alpha, and beta is outside the default scope in both cases. Passing false
// therefore leaves a request without an explicit scope with no projects to search.
domain::VeskConfig twoProjects(bool defaultSearch) {
    return domain::VeskConfig(
        1,
        {domain::ProjectConfig(domain::ProjectName("alpha"), "/tmp/alpha", {"**/*"}, {}, defaultSearch, true),
         domain::ProjectConfig(domain::ProjectName("beta"), "/tmp/beta", {"**/*"}, {}, false, true)},
        {domain::ContextConfig(domain::ProjectName("alpha"), "/notes", "Alpha notes")});
}

class DocumentSearchTest : public ::testing::Test {
protected:
    FakeWorkspaceIndex index;
    FakeSearchModels models;
    // Held through a pointer so that a test can put in another configuration before it calls run,
    // which reads the pointer anew each time.
    std::unique_ptr<FakeConfigStore> config = std::make_unique<FakeConfigStore>(twoProjects(true));
    std::vector<std::string> lines;

    // Each call builds a new DocumentSearch, but the fakes and the progress lines live as long as
    // the fixture. Recorded calls therefore add up within a test, and a second run is found at
    // index 1.
    DocumentSearch::Result run(const DocumentSearch::Request& request) {
        DocumentSearch search(config.get(), &index, &models);
        return search.search("ws.yml", "ws.sqlite", request, [this](const std::string& l) { lines.push_back(l); });
    }

    static DocumentSearch::Request make(Mode mode, std::optional<std::string> query) {
        DocumentSearch::Request request;
        request.searchMode = mode;
        request.query = std::move(query);
        return request;
    }

    // Returns the error for the caller to compare. When nothing is thrown it records a failure and
    // hands back a placeholder, so the test goes on; exceptions of other types are not caught
    // here.
    static AppError failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const AppException& e) {
            return e.error();
        }
        ADD_FAILURE() << "no AppException";
        return AppError(AppError::Code::INTERNAL_ERROR, "none");
    }
};

// The first two rows contain more than one fault to pin the order of the checks. A limit of 0 wins
// over the conflicting path-only and full flags, and that output conflict wins over the blank
// query. An intent alone does not count as search input, and malformed lexical text is refused at
// this stage too.
TEST_F(DocumentSearchTest, ValidatesTheRequestInOrderBeforeAnyOtherWork) {
    struct Case {
        std::string name;
        DocumentSearch::Request request;
        std::string message;
        std::string remediation;
    };
    // Takes the request by value, so the shared hybrid request stays unchanged from row to row.
    auto with = [](DocumentSearch::Request r, const std::function<void(DocumentSearch::Request&)>& change) {
        change(r);
        return r;
    };
    const DocumentSearch::Request hybrid = make(Mode::hybrid, "q");
    const std::vector<Case> cases = {
        {"limit first", with(hybrid, [](auto& r) { r.resultLimit = 0; r.pathOnly = true; r.fullDocuments = true; }),
         "Search limit must be at least 1.", "Use a positive `--limit`."},
        {"path-only with lines", with(hybrid, [](auto& r) { r.pathOnly = true; r.includeLineNumbers = true; r.query = " "; }),
         "Path-only output cannot include bodies or line numbers.",
         "Remove `--full` and `--line-number`, or choose another format."},
        {"hybrid without input", with(hybrid, [](auto& r) { r.query = " "; r.intent = "background"; }),
         "Hybrid search requires a query or manual search input.",
         "Pass a query or one of `--lex`, `--vec`, and `--hyde`."},
        {"lexical blank", make(Mode::lexical, "  "), "lexical search requires a query.", "Pass a query and retry."},
        {"vector absent", make(Mode::vector, std::nullopt), "vector search requires a query.", "Pass a query and retry."},
        {"lexical syntax", make(Mode::lexical, "\"open"), "Invalid lexical query: Unterminated quoted phrase",
         "Use words, quoted phrases, and optional `-` exclusions."},
        {"hybrid manual lexical syntax", with(hybrid, [](auto& r) { r.lexicalInput = "\"open"; }),
         "Invalid lexical query: Unterminated quoted phrase", "Use words, quoted phrases, and optional `-` exclusions."},
    };
    for (const Case& c : cases) {
        AppError error = failure([&] { run(c.request); });
        EXPECT_EQ(error.code, AppError::Code::INVALID_REQUEST) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(error.remediation, c.remediation) << c.name;
    }
    // Zero loads prove that validation comes before the configuration is read, so a bad request
    // gets the same answer whatever projects exist.
    EXPECT_EQ(config->loads, 0);
    EXPECT_EQ(models.expandCalls, 0);
}

// With no project in scope, a purely lexical request is answered with an empty result, but
// anything that needs vectors fails and points to a sync. The query is reported back as typed,
// blanks included.
TEST_F(DocumentSearchTest, EmptyScopeAnswersEmptyOrFailsWhenVectorsAreNeeded) {
    config = std::make_unique<FakeConfigStore>(twoProjects(false));
    DocumentSearch::Result lexical = run(make(Mode::lexical, "  word "));
    EXPECT_EQ(lexical.mode(), std::optional<std::string>("lexical"));
    EXPECT_EQ(lexical.query(), std::optional<std::string>("  word "));
    EXPECT_TRUE(lexical.results().empty());

    DocumentSearch::Request lexOnly = make(Mode::hybrid, std::nullopt);
    lexOnly.lexicalInput = "word";
    EXPECT_TRUE(run(lexOnly).results().empty());

    DocumentSearch::Request hydeOnly = make(Mode::hybrid, std::nullopt);
    hydeOnly.hydeInput = "a passage";
    // A plain hybrid query belongs with the vector cases because the query is searched by vector
    // as well as by words. A hyde text is also embedded, so it fails even without a query.
    for (const DocumentSearch::Request& request : {make(Mode::vector, "x"), make(Mode::hybrid, "x"), hydeOnly}) {
        AppError error = failure([&] { run(request); });
        EXPECT_EQ(error.code, AppError::Code::OPERATION_FAILED);
        EXPECT_EQ(error.message, "Vector index is empty for the search scope.");
        EXPECT_EQ(error.remediation, "Run `vesk sync`, then retry.");
    }
    // An empty scope is settled before the index or the query expansion is used, for the
    // successful requests as well as the failing ones.
    EXPECT_TRUE(index.lexicalCalls.empty());
    EXPECT_TRUE(index.vectorCalls.empty());
    EXPECT_EQ(models.expandCalls, 0);
}

TEST_F(DocumentSearchTest, LexicalModeScopesLimitsAndAssembles) {
    index.lexicalHits["plan"] = {lexicalHit("alpha", "notes/a.md", 0.7, "intro\nthe plan\nend"),
                                 lexicalHit("alpha", "b.md", 0.5, "plan b")};
    DocumentSearch::Request request = make(Mode::lexical, "plan");
    request.resultLimit = 1;
    DocumentSearch::Result result = run(request);

    ASSERT_EQ(index.lexicalCalls.size(), 1u);
    // No scope was requested, so only alpha, the default project, is searched.
    EXPECT_THAT(index.lexicalCalls[0].projects, ElementsAre("alpha"));
    EXPECT_EQ(index.lexicalCalls[0].limit, 1);
    ASSERT_EQ(result.results().size(), 1u);
    const DocumentSearch::Item& item = result.results()[0];
    EXPECT_EQ(item.virtualPath, "vesk://alpha/notes/a.md");
    EXPECT_EQ(item.line, std::optional<std::int32_t>(2));
    EXPECT_EQ(item.context, "Alpha notes");
    EXPECT_TRUE(lines.empty());

    // The repeated "beta" is dropped and the order of first mention is kept, as in project
    // selection.
    request.projectScope = {"beta", "alpha", "beta"};
    request.unlimited = true;
    // A limit of 0 is refused elsewhere but accepted together with unlimited, and the index then
    // receives the largest 32-bit signed integer instead.
    request.resultLimit = 0;
    EXPECT_EQ(run(request).results().size(), 2u);
    EXPECT_THAT(index.lexicalCalls[1].projects, ElementsAre("beta", "alpha"));
    EXPECT_EQ(index.lexicalCalls[1].limit, 2147483647);

    request.projectScope = {"gamma"};
    EXPECT_EQ(failure([&] { run(request); }).code, AppError::Code::NOT_FOUND);
}

TEST_F(DocumentSearchTest, VectorModeEmbedsQueryWithIntentAndCollapsesHits) {
    // The fake looks up embeddings by exact text, so this key pins the whole string sent to the
    // model: prefix, query, line break and intent.
    models.embeddings[std::string(CandidateRetriever::kQueryPrefix) + "drafts\nQuery intent: find drafts"] = embedding(7);
    // Document a.md has three chunk hits with 0.7, 0.9 and 0.9. They collapse to one result, and
    // the later 0.7-to-0.9 improvement replaces the first hit while the second 0.9 does not
    // replace the "a2" one.
    index.vectorHits[7] = {vectorHit("alpha", "b.md", 0.9, "b1", 0, "b1"), vectorHit("alpha", "a.md", 0.7, "a1", 0, "a1"),
                           vectorHit("alpha", "a.md", 0.9, "a2", 1, "a1\na2"), vectorHit("alpha", "a.md", 0.9, "a3", 2, "x")};
    DocumentSearch::Request request = make(Mode::vector, "drafts");
    request.intent = "find drafts";
    DocumentSearch::Result result = run(request);

    EXPECT_THAT(lines, ElementsAre("Searching 1 vector query..."));
    ASSERT_EQ(result.results().size(), 2u);
    // Equal scores: by virtual path; of a's equal hits the first 0.9 one stays.
    EXPECT_EQ(result.results()[0].virtualPath, "vesk://alpha/a.md");
    EXPECT_EQ(result.results()[0].snippet, std::optional<std::string>("a2"));
    EXPECT_EQ(result.results()[1].virtualPath, "vesk://alpha/b.md");

    // In vector mode no hits at all counts as an empty index and is an error, even though the
    // scope holds a project.
    index.vectorHits.clear();
    EXPECT_EQ(failure([&] { run(request); }).message, "Vector index is empty for the search scope.");
}

// Hybrid mode asks for the larger of 40 and the result limit, so fusion has enough candidates to
// work with: 5 becomes 40 and 100 stays 100.
TEST_F(DocumentSearchTest, HybridCandidateLimitIsAtLeastForty) {
    DocumentSearch::Request request = make(Mode::hybrid, std::nullopt);
    request.lexicalInput = "plan";
    for (auto [limit, expected] : std::vector<std::pair<int, int>>{{5, 40}, {100, 100}}) {
        request.resultLimit = limit;
        run(request);
        // Both runs share one fake, so the newest call is the last one recorded.
        EXPECT_EQ(index.lexicalCalls.back().limit, expected);
    }
}

TEST(CandidateRetrieverTest, RefusesInvalidEmbeddingsAndIncompleteBatches) {
    FakeWorkspaceIndex index;
    FakeSearchModels models;
    CandidateRetriever retriever(index, models);
    std::vector<float> nan = embedding(1);
    nan[5] = std::nanf("");
    // The lengths 767 and 769 surround the accepted 768, and the third vector fails only because
    // of its single NaN component. All three give the same message.
    for (const std::vector<float>& bad : {std::vector<float>(767, 1.0f), std::vector<float>(769, 1.0f), nan}) {
        models.embeddings[std::string(CandidateRetriever::kQueryPrefix) + "q"] = bad;
        try {
            retriever.embedQuery("q");
            ADD_FAILURE();
        } catch (const AppException& e) {
            EXPECT_EQ(e.error().message, "The managed search runtime returned an invalid embedding vector.");
            EXPECT_EQ(e.error().remediation, "Run `vesk system pull`, then retry.");
        }
    }
    // Two texts go in and one vector comes out. Matching vectors to texts by position would then
    // go wrong, so the whole batch is refused.
    models.batchAnswer = [](const std::vector<std::string>&) { return std::vector<std::vector<float>>{embedding(1)}; };
    try {
        retriever.embedQueries({"one", "two"});
        ADD_FAILURE();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message, "The managed search runtime returned an incomplete embedding batch.");
    }
    // The failed batch is the only one recorded, which shows that it is not retried and that the
    // single embeddings above do not go through the batch call. The prefix is added to each text.
    ASSERT_EQ(models.batches.size(), 1u);
    EXPECT_THAT(models.batches[0], ElementsAre(std::string(CandidateRetriever::kQueryPrefix) + "one",
                                               std::string(CandidateRetriever::kQueryPrefix) + "two"));
}

// The flag says that the text came from query expansion. The user cannot correct such text, so the
// error is a failed operation, whereas the same broken quote typed by the user is an invalid
// request in the validation test above.
TEST(CandidateRetrieverTest, LexicalParseFailuresDependOnTheSource) {
    FakeWorkspaceIndex index;
    FakeSearchModels models;
    CandidateRetriever retriever(index, models);
    try {
        retriever.parseLexical("\"open", true);
        FAIL();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().code, AppError::Code::OPERATION_FAILED);
        EXPECT_EQ(e.error().message, "Query expansion produced an invalid lexical input: Unterminated quoted phrase");
    }
    EXPECT_EQ(retriever.parseLexical("word", false).clauses().size(), 1u);
}

TEST(DocumentSearchHelpers, FirstNonBlankAndQueryWithIntent) {
    // The chosen text is returned untrimmed, and when all candidates are absent or blank the
    // answer is an empty string.
    EXPECT_EQ(DocumentSearch::firstNonBlank({std::nullopt, "   ", " word "}), " word ");
    EXPECT_EQ(DocumentSearch::firstNonBlank({std::nullopt, "\t"}), "");
    // A blank intent counts as none and adds no intent line to the query.
    EXPECT_EQ(DocumentSearch::queryWithIntent("q", " "), "q");
    EXPECT_EQ(DocumentSearch::queryWithIntent("q", "find drafts"), "q\nQuery intent: find drafts");
    FakeWorkspaceIndex index;
    FakeSearchModels models;
    // A null collaborator is refused in the constructor, before any search can use it.
    EXPECT_THROW(DocumentSearch(nullptr, &index, &models), support::MissingValue);
}

}  // namespace
}  // namespace vesk::app

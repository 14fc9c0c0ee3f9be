#include "vesk/infra/embedding/managed_search_models.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/temp_tree.hpp"
#include "infra/embedding/stand_in_model_server_process.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

using app::AppException;
using Models = ManagedSearchModels;
using Score = app::SearchModels::RerankScore;

// failureOf compares this text with the remediation of the failures it catches, so an AppException
// thrown by a test's own runtime call has to carry it as well.
constexpr const char* kHint = "Run `vesk system pull`, then retry.";

// A runtime call that posts straight to a server, as the runtime does once the server runs.
Models::RuntimeCall postingTo(std::string endpoint, std::chrono::milliseconds cap = std::chrono::seconds(10)) {
    // Created once and captured by value, so the requests of one runtime call share a client that
    // lives as long as the returned function.
    auto client = ManagedRuntimeHttp::newClient();
    return [client, endpoint, cap](const LlamaRuntime::Request& request) {
        // The shorter of the two limits wins. With a cap of 500 ms, a token count that asks for 30
        // seconds is given up after half a second, which keeps the slow-server case quick.
        return ManagedRuntimeHttp::postJson(client.get(), endpoint, request.path(), request.payload(),
                                            std::min<std::chrono::milliseconds>(request.timeout(), cap));
    };
}

// A runtime call that answers every request with one status and body, and keeps what it was sent.
struct CannedRuntime {
    // Read anew for each request, so a test may set the status and body before or after it builds
    // the client.
    int status = 200;
    std::string body;
    // The three lists grow together: entry i of each describes request i.
    std::vector<std::string> paths;
    std::vector<std::string> payloads;
    std::vector<std::chrono::milliseconds> timeouts;

    // The returned function holds a pointer to this object, so the object must neither move nor go
    // out of scope while a client still uses it.
    Models::RuntimeCall call() {
        return [this](const LlamaRuntime::Request& request) {
            paths.push_back(request.path());
            payloads.push_back(request.payload().text());
            timeouts.push_back(request.timeout());
            return ManagedRuntimeHttp::Response{status, body};
        };
    }
};

// Ends each id with a semicolon, so the order and grouping of the ids stay visible in the result:
// {"llama-server", "embed"} becomes "llama-server;embed;". The metadata test relies on this exact
// form.
std::string recipeOf(const std::vector<std::string>& ids) {
    std::string joined;
    for (const auto& id : ids) joined += id + ";";
    return joined;
}

// Runs `action`, expecting the client's OPERATION_FAILED with the standard hint; returns its message.
std::string failureOf(const std::function<void()>& action) {
    // Only AppException is caught. Another exception type leaves the function and fails the test
    // through GoogleTest, so an error that was not wrapped cannot pass as the expected one.
    try {
        action();
    } catch (const AppException& e) {
        // These checks do not stop the test, so the message is still returned and compared when
        // the code or the hint differs.
        EXPECT_EQ(e.error().code, app::AppError::Code::OPERATION_FAILED);
        EXPECT_EQ(e.error().remediation, kHint);
        return e.error().message;
    }
    // Reached only when the action returned normally. The test is marked as failed here but keeps
    // running, so a value must still be returned.
    ADD_FAILURE() << "no failure";
    return "";
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One server lives through the whole test, so its request record can be compared at the end in
// call order.
TEST(ManagedSearchModelsTest, AnswersEveryOperationThroughTheStandIn) {
    testing::StandInModelServerProcess server;
    Models models(postingTo(server.endpoint()), recipeOf);

    EXPECT_EQ(models.countTokens("Hello, wide world"), 4);
    // An empty text still costs a request, the second one recorded, in which the content property
    // is left out.
    EXPECT_EQ(models.countTokens(""), 0);

    const auto single = models.embed("red fox");
    ASSERT_EQ(single.size(), 768u);
    const auto batch = models.embedBatch({"blue water", "red fox", ""});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[1], single);  // result i belongs to text i
    EXPECT_NE(batch[0], single);

    const auto scores = models.rerank("red fox", {"blue water", "a red fox", "red car"}, 3);
    // Best score first, with each index pointing into the list that was passed in, not at the
    // rank. "a red fox" holds both query words and gets 1.0, "red car" holds one and gets 0.5,
    // "blue water" holds none.
    EXPECT_EQ(scores, (std::vector<Score>{{1, 1.0}, {2, 0.5}, {0, 0.0}}));

    const auto expansion = models.expand("Red Fox");
    EXPECT_EQ(expansion.lexical, std::vector<std::string>{"red fox"});
    EXPECT_EQ(expansion.vector, std::vector<std::string>{"red fox"});
    EXPECT_EQ(expansion.hyde, std::vector<std::string>{"A document that explains red fox."});

    const auto requests = server.requests();
    // Stops the test on a wrong count, because the lines below index into the list. Entry 2 is the
    // single embedding, which is counted but not compared.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], R"(/tokenize {"model":"EMBED","content":"Hello, wide world"})");
    EXPECT_EQ(requests[1], R"(/tokenize {"model":"EMBED"})");
    EXPECT_EQ(requests[3], R"(/v1/embeddings {"model":"EMBED","input":["blue water","red fox",""]})");
    EXPECT_EQ(requests[4], R"(/reranking {"model":"RERANK","query":"red fox","documents":["blue water","a red fox","red car"]})");
    // Compared as raw text, so property order and number spelling count too. The \n sequences sit
    // inside raw string literals: they are the JSON escapes as sent, not line breaks.
    EXPECT_EQ(requests[5],
              R"(/v1/chat/completions {"model":"EXPAND","messages":[{"role":"user","content":"/no_think Expand this )"
              R"(search query: Red Fox"}],"max_tokens":600,"temperature":0.7,"top_k":20,"top_p":0.8,)"
              R"("presence_penalty":0.5,"grammar":"root ::= line+\nline ::= type \": \" content \"\\n\"\ntype ::= )"
              R"(\"lex\" | \"vec\" | \"hyde\"\ncontent ::= [^\\n]+\n"})");
}

// An empty batch, an empty document list and a limit of zero or less are answered without asking
// the runtime. The last check proves it, since CannedRuntime records a request before it answers.
TEST(ManagedSearchModelsTest, EmptyInputsCostNoRequest) {
    CannedRuntime runtime;
    Models models(runtime.call(), recipeOf);
    EXPECT_TRUE(models.embedBatch({}).empty());
    EXPECT_TRUE(models.rerank("q", {}, 5).empty());
    EXPECT_TRUE(models.rerank("q", {"d"}, 0).empty());
    EXPECT_TRUE(models.rerank("q", {"d"}, -1).empty());
    EXPECT_TRUE(runtime.paths.empty());
}

// The status of 500 ends each call straight after its request was recorded, so no operation needs
// a valid body of its own. Paths and time-outs are then compared in call order.
TEST(ManagedSearchModelsTest, SendsEachOperationWithItsPathAndTimeout) {
    CannedRuntime runtime;
    runtime.status = 500;
    Models models(runtime.call(), recipeOf);
    const std::vector<std::function<void()>> calls{
        [&] { models.countTokens("x"); }, [&] { models.embed("x"); }, [&] { models.embedBatch({"x"}); },
        [&] { models.expand("x"); }, [&] { models.rerank("x", {"d"}, 1); }};
    for (const auto& call : calls) EXPECT_THROW(call(), AppException);
    using std::chrono::milliseconds;
    EXPECT_EQ(runtime.paths, (std::vector<std::string>{"/tokenize", "/v1/embeddings", "/v1/embeddings",
                                                       "/v1/chat/completions", "/reranking"}));
    // Counting tokens gets 30 seconds and the other operations two minutes. The list's element
    // type converts these units to milliseconds, the unit in which they were recorded.
    EXPECT_EQ(runtime.timeouts, (std::vector<milliseconds>{std::chrono::seconds(30), std::chrono::minutes(2),
                                                           std::chrono::minutes(2), std::chrono::minutes(2),
                                                           std::chrono::minutes(2)}));
}

// Runs the real HTTP path against a server that misbehaves in one chosen way per case, and checks
// that the failure names the operation that suffered it.
TEST(ManagedSearchModelsTest, ServerFaultsEndInTheOperationsFailure) {
    struct Case {
        std::vector<std::string> switches;
        std::function<void(Models&)> call;
        std::string message;  // the failure's message starts with this
    };
    const auto count = [](Models& m) { m.countTokens("a b"); };
    const auto embedOne = [](Models& m) { m.embed("a b"); };
    const auto embedTwo = [](Models& m) { m.embedBatch({"a", "b"}); };
    const auto expand = [](Models& m) { m.expand("a b"); };
    const auto rerank = [](Models& m) { m.rerank("a", {"a", "b"}, 2); };
    // A case that adds a space to one of these sentences requires some detail to follow it. A case
    // that uses the sentence alone accepts the message with or without detail.
    const std::string tokenizer = "The tokenizer returned an invalid response.";
    const std::string embedding = "The embedding runtime returned an invalid response.";
    const std::string expander = "The query expander returned an invalid response.";
    const std::string reranker = "The reranker returned an invalid response.";
    // One fault can end differently by operation: an extra item is an invalid response for a
    // single embedding but an incomplete batch for two texts. The delay of 2000 ms outlasts the
    // 500 ms cap set below, so that case ends as a failed call and not as a bad reply.
    const std::vector<Case> cases{
        {{"--fail-status", "500", "--fail-body", "boom"}, count, "The managed search runtime returned HTTP 500."},
        {{"--unavailable-requests", "100"}, rerank, "The managed search runtime returned HTTP 503."},
        {{"--fail-status", "404"}, embedOne, "The managed search runtime returned HTTP 404."},
        {{"--fault", "drop-connection"}, expand, "Could not call the managed search runtime. HTTP request to"},
        {{"--delay-ms", "2000"}, count, "Could not call the managed search runtime. HTTP request to"},
        {{"--fault", "invalid-json"}, count, tokenizer + " "},
        {{"--fault", "null-body"}, count, tokenizer},
        {{"--fault", "empty-object"}, count, tokenizer},
        {{"--fault", "duplicate-key"}, count, tokenizer + " Duplicate property [tokens]"},
        {{"--fault", "invalid-json"}, embedOne, embedding + " "},
        {{"--fault", "null-body"}, embedTwo, embedding},
        {{"--fault", "empty-object"}, embedOne, embedding},
        {{"--fault", "duplicate-key"}, embedTwo, embedding + " Duplicate property [data]"},
        {{"--fault", "index-out-of-range"}, embedTwo, embedding},
        {{"--fault", "repeated-index"}, embedTwo, embedding},
        {{"--fault", "extra-item"}, embedOne, embedding},
        {{"--fault", "extra-item"}, embedTwo, "The embedding runtime returned an incomplete batch response."},
        {{"--fault", "missing-item"}, embedTwo, "The embedding runtime returned an incomplete batch response."},
        {{"--fault", "non-finite"}, embedTwo, "The embedding runtime returned an invalid vector."},
        {{"--fault", "invalid-json"}, expand, expander + " "},
        {{"--fault", "null-body"}, expand, expander},
        {{"--fault", "empty-object"}, expand, expander},
        {{"--fault", "duplicate-key"}, expand, expander + " Duplicate property [choices]"},
        {{"--fault", "blank-content"}, expand, expander},
        {{"--fault", "invalid-json"}, rerank, reranker + " "},
        {{"--fault", "null-body"}, rerank, reranker},
        {{"--fault", "empty-object"}, rerank, reranker},
        {{"--fault", "duplicate-key"}, rerank, reranker + " Duplicate property [results]"},
        {{"--fault", "index-out-of-range"}, rerank, reranker},
        {{"--fault", "non-finite"}, rerank, reranker},
    };
    for (const auto& c : cases) {
        // The last switch alone does not identify a case, since "null-body" is used with four
        // operations, so the expected message is added.
        SCOPED_TRACE(c.switches.back() + " / " + c.message);
        testing::StandInModelServerProcess server(c.switches);
        Models models(postingTo(server.endpoint(), std::chrono::milliseconds(500)), recipeOf);
        const std::string message = failureOf([&] { c.call(models); });
        EXPECT_TRUE(startsWith(message, c.message)) << message;
    }
}

// Unlike embedding, where these two faults end in failures, reranking needs neither one result per
// document nor distinct indexes. The limit of 5 may also exceed the two documents.
TEST(ManagedSearchModelsTest, RerankAcceptsRepeatedIndexesAndUnscoredDocuments) {
    for (const char* fault : {"repeated-index", "missing-item"}) {
        SCOPED_TRACE(fault);
        testing::StandInModelServerProcess server({"--fault", fault});
        Models models(postingTo(server.endpoint()), recipeOf);
        const auto scores = models.rerank("a", {"a", "b"}, 5);
        // Without this check, an empty result would let the loop below pass without comparing
        // anything.
        ASSERT_FALSE(scores.empty());
        for (const auto& s : scores) EXPECT_EQ(s.candidateIndex, 0);
    }
}

// An AppException from the runtime call reaches the caller with its message unchanged, while
// another kind of exception becomes one, with its own text appended after the client's sentence.
TEST(ManagedSearchModelsTest, RuntimeFailuresPassOrAreWrapped) {
    const app::AppException runtimeError(app::AppError::Code::OPERATION_FAILED,
                                         "Could not call the managed llama runtime.", kHint);
    // The lambda only throws, so its return type has to be written out; it would otherwise be
    // deduced as void and not fit a call that returns a response.
    Models passing([&](const LlamaRuntime::Request&) -> ManagedRuntimeHttp::Response { throw runtimeError; }, recipeOf);
    EXPECT_EQ(failureOf([&] { passing.embed("x"); }), "Could not call the managed llama runtime.");

    Models wrapping([](const LlamaRuntime::Request&) -> ManagedRuntimeHttp::Response {
        throw support::IoError("socket closed");
    }, recipeOf);
    EXPECT_EQ(failureOf([&] { wrapping.countTokens("x"); }), "Could not call the managed search runtime. socket closed");

    // A missing runtime call is refused when the client is built, not at the first request.
    EXPECT_THROW(Models(nullptr, recipeOf), support::MissingValue);
}

// The reply's body goes to the log and not to the caller: the failure message ends after the
// status, and the logged warning adds "model crashed".
TEST(ManagedSearchModelsTest, StatusFailureIsLoggedWithItsBody) {
    const testing::TempTree tree;
    const std::filesystem::path folder = tree.root();
    Logging::configure(folder / "vesk.log");
    CannedRuntime runtime;
    runtime.status = 500;
    runtime.body = "model crashed";
    Models models(runtime.call(), recipeOf);
    EXPECT_EQ(failureOf([&] { models.expand("q"); }), "The managed search runtime returned HTTP 500.");
    // Closed before the file is read back and before its folder is removed.
    Logging::close();
    std::ifstream in(folder / "vesk.log");
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("Managed search runtime returned HTTP 500: model crashed"), std::string::npos) << log;
    std::filesystem::remove_all(folder);
}

// Feeds hand-written replies to the embedding calls to pin down which check answers first and with
// which message.
TEST(ManagedSearchModelsTest, PlacesVectorsByIndexAndChecksThem) {
    struct Case {
        std::string body;
        // How many texts are sent. They are all "t", because the canned reply does not depend on
        // them.
        std::size_t texts;
        std::optional<std::vector<std::vector<float>>> vectors;  // absent: the failure below
        std::string failure;
    };
    const std::string invalid = "The embedding runtime returned an invalid response.";
    // The first reply lists index 1 before index 0, yet the result follows the indexes, and the
    // two vectors may differ in length. Three items for two texts are reported as an incomplete
    // batch although index 2 is also out of range, so the count is checked first. 1e39 is valid
    // JSON but too large for a float, hence the invalid vector.
    const std::vector<Case> cases{
        {R"({"data":[{"index":1,"embedding":[2]},{"index":0,"embedding":[1,1.5]}]})", 2,
         std::vector<std::vector<float>>{{1.0f, 1.5f}, {2.0f}}, ""},
        {R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})", 2, std::nullopt, invalid},
        {R"({"data":[{"index":0,"embedding":[1]},{"index":2,"embedding":[2]}]})", 2, std::nullopt, invalid},
        {R"({"data":[{"index":-1,"embedding":[1]}]})", 1, std::nullopt, invalid},
        {R"({"data":[{"index":0,"embedding":[]}]})", 1, std::nullopt, invalid},
        {R"({"data":[{"embedding":[1]}]})", 1, std::nullopt, invalid},
        {R"({"data":[{"index":0}]})", 1, std::nullopt, invalid},
        {R"({"data":[null]})", 1, std::nullopt, invalid},
        {R"({"data":[]})", 1, std::nullopt, "The embedding runtime returned an incomplete batch response."},
        {R"({"data":[{"index":0,"embedding":[1e39]}]})", 1, std::nullopt,
         "The embedding runtime returned an invalid vector."},
        {R"({"data":[{"index":0,"embedding":[1,null]}]})", 1, std::nullopt,
         "The embedding runtime returned an invalid vector."},
        {R"({"data":[{"index":0,"embedding":[1,2,3]},{"index":1,"embedding":[4]},{"index":2,"embedding":[5]}]})", 2,
         std::nullopt, "The embedding runtime returned an incomplete batch response."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        CannedRuntime runtime;
        runtime.body = c.body;
        Models models(runtime.call(), recipeOf);
        const std::vector<std::string> texts(c.texts, "t");
        if (c.vectors) {
            EXPECT_EQ(models.embedBatch(texts), *c.vectors);
        } else {
            EXPECT_EQ(failureOf([&] { models.embedBatch(texts); }), c.failure);
        }
    }
    // One text answered with two vectors, and a vector of any non-empty length.
    CannedRuntime two;
    // A single embedding must get exactly one item, and a surplus is an invalid response here, not
    // an incomplete batch.
    two.body = R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[2]}]})";
    Models twoModels(two.call(), recipeOf);
    EXPECT_EQ(failureOf([&] { twoModels.embed("t"); }), "The embedding runtime returned an invalid response.");
    CannedRuntime three;
    three.body = R"({"data":[{"index":0,"embedding":[1,2,3]}]})";
    EXPECT_EQ(Models(three.call(), recipeOf).embed("t"), (std::vector<float>{1, 2, 3}));
}

// Scores are clamped to the range 0 to 1, sorted from high to low and then cut to the limit.
TEST(ManagedSearchModelsTest, ClampsSortsAndLimitsRerankScores) {
    struct Case {
        std::string results;
        std::int32_t limit;
        std::vector<Score> expected;
    };
    // Sorting happens after clamping and keeps ties in reply order: 1.2 for index 2 and 1.7 for
    // index 0 both become 1.0, and index 2 stays first. Sorting the raw scores would swap them. A
    // repeated index keeps both of its scores.
    const std::vector<Case> cases{
        {R"([{"index":0,"relevance_score":1.7},{"index":1,"relevance_score":-0.2},{"index":2,"relevance_score":0.5}])",
         3, {{0, 1.0}, {2, 0.5}, {1, 0.0}}},
        {R"([{"index":0,"relevance_score":1.7},{"index":1,"relevance_score":-0.2},{"index":2,"relevance_score":0.5}])",
         2, {{0, 1.0}, {2, 0.5}}},
        {R"([{"index":2,"relevance_score":1.2},{"index":0,"relevance_score":1.7}])", 3, {{2, 1.0}, {0, 1.0}}},
        {R"([{"index":1,"relevance_score":0.3},{"index":0,"relevance_score":0.3},{"index":1,"relevance_score":0.9}])",
         3, {{1, 0.9}, {1, 0.3}, {0, 0.3}}},
        {R"([{"index":2,"relevance_score":-0.0}])", 3, {{2, 0.0}}},
        {R"([])", 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results);
        CannedRuntime runtime;
        runtime.body = R"({"results":)" + c.results + "}";
        const auto scores = Models(runtime.call(), recipeOf).rerank("q", {"a", "b", "c"}, c.limit);
        EXPECT_EQ(scores, c.expected);
        // Negative zero equals zero, so the comparison above cannot tell them apart; only the sign
        // bit shows that -0.0 became plain 0.0.
        for (const auto& s : scores) EXPECT_FALSE(std::signbit(s.score));
    }
    // With three documents, index 3 is just past the end. 1e400 overflows to infinity and is
    // refused, not clamped to 1 as 1.7 is.
    for (const char* bad : {R"([{"index":3,"relevance_score":0.5}])", R"([{"index":0}])", R"([{"relevance_score":1}])",
                            R"([null])", R"([{"index":0,"relevance_score":1e400}])"}) {
        SCOPED_TRACE(bad);
        CannedRuntime runtime;
        runtime.body = R"({"results":)" + std::string(bad) + "}";
        Models models(runtime.call(), recipeOf);
        EXPECT_TRUE(startsWith(failureOf([&] { models.rerank("q", {"a", "b", "c"}, 3); }),
                               "The reranker returned an invalid response."));
    }
}

// Lines with an unknown type, no type, no colon or blank content are dropped without an error, and
// the rest keep their order within each list.
TEST(ManagedSearchModelsTest, ParsesExpansionLines) {
    struct Case {
        std::string reply;
        app::SearchModels::Expansion expected;
    };
    // The type ignores case and surrounding blanks, and only the first colon splits, so "hyde: y:
    // z" gives "y: z". Runs of blanks shrink to one: "  a   b " gives "a b". The second reply ends
    // its lines with various separators, among them a lone carriage return, a form feed and
    // U+2028, and its repeated "same" is kept twice.
    const std::vector<Case> cases{
        {"LEX:  a   b \nvec:x\nhyde: y: z\nnote: n\n:w\nplain\nlex:   ", {{"a b"}, {"x"}, {"y: z"}}},
        {"lex: same\r\nlex: same\rLex : \tcase Kept\u2028 Vec\t:v\u0085HYDE:h\fvec:w\vhyde:\u00a0nb\u00a0",
         {{"same", "same", "case Kept"}, {"v", "w"}, {"h", "\u00a0nb\u00a0"}}},  // no-break spaces stay
        {"nothing here\n: x\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(Models::parseExpansion(c.reply).toString(), c.expected.toString());
    }
    // A reply without any valid line is no failure of the client.
    CannedRuntime runtime;
    // The first choice supplies the text, so the null message in the second does no harm.
    runtime.body = R"({"choices":[{"message":{"content":"just prose"}},{"message":null}]})";
    EXPECT_EQ(Models(runtime.call(), recipeOf).expand(""), app::SearchModels::Expansion{});
    EXPECT_NE(runtime.payloads[0].find(R"("content":"/no_think Expand this search query: "})"), std::string::npos);
}

// A surrogate half written as three bytes is not valid UTF-8, so it is replaced as one unit: one
// U+FFFD per half, not one per byte.
TEST(ManagedSearchModelsTest, SanitisesUnpairedSurrogates) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string sent;
    };
    // The halves D83D and DE00 in the right order join into the single character U+1F600. In the
    // reverse order they do not pair, and each is replaced on its own. The byte FF can never occur
    // in UTF-8.
    const std::vector<Case> cases{
        {"plain é 😀", "plain é 😀"},
        {"a\xED\xA0\x80z", "a" + fffd + "z"},               // lone high surrogate
        {"a\xED\xB0\x80", "a" + fffd},                      // lone low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", "😀"},                  // a pair, one half at a time
        {"\xED\xB8\x80\xED\xA0\xBD", fffd + fffd},          // halves in the wrong order
        {"x\xFFy", "x" + fffd + "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(Models::nullToEmpty(c.text), c.sent);
    }
    CannedRuntime runtime;
    runtime.body = R"({"tokens":[1]})";
    Models(runtime.call(), recipeOf).countTokens("q\xED\xA0\x80");
    // Shows that the request itself carries the replaced text, not only the result of nullToEmpty.
    EXPECT_EQ(runtime.payloads[0], R"({"model":"EMBED","content":"q)" + fffd + R"("})");
}

// recipeOf makes the ids handed to it readable: the model recipe rests on "embed" alone, while the
// tokenizer recipe also names "llama-server", so the two identify different sets of artifacts.
TEST(ManagedSearchModelsTest, EmbeddingMetadataNamesTheModelAndTokenizerArtifacts) {
    CannedRuntime runtime;
    const auto metadata = Models(runtime.call(), recipeOf).embeddingMetadata();
    EXPECT_EQ(metadata.embeddingModelRecipeId, domain::RecipeId::of({"embedding.model", "v1", "embed;"}));
    EXPECT_EQ(metadata.tokenizerRecipeId, domain::RecipeId::of({"embedding.tokenizer", "v1", "model=EMBED",
                                                                "endpoint=/tokenize", "llama-server;embed;"}));
    EXPECT_EQ(metadata.dimensions, 768);
    EXPECT_EQ(metadata.maxInputTokens, 2048);
    // The metadata is put together without a request, so it is available before a server runs.
    EXPECT_TRUE(runtime.paths.empty());
}

}  // namespace
}  // namespace vesk::infra

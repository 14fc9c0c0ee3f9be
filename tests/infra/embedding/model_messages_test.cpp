/*
 * Tests the JSON layer under the model client: request records are written to text, and reply
 * bodies are read into records whose fields may be absent. Reading forgives what is missing or
 * unknown but refuses broken JSON and values of the wrong kind with a ModelMessageError that names
 * the path to the property. Judging the values is not its task: infinite numbers pass through here
 * and are refused by the client. Replies are checked from whole records down to single escapes and
 * number limits.
 */
#include "vesk/infra/embedding/model_messages.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "vesk/infra/embedding/managed_search_models.hpp"

namespace vesk::infra {
namespace {

using Models = ManagedSearchModels;

// Works for requests, messages and replies alike, since it needs nothing but a writeJson that
// takes the writer. The text is taken out of the writer only after the record is complete.
template <class Record>
std::string written(const Record& record) {
    support::JsonWriter out;
    record.writeJson(out);
    return out.take();
}

// Request records leave out absent or empty texts and lists but keep numbers even when they are
// zero. Messages and reply records write their absent properties as null instead.
TEST(ModelRequestWritingTest, LeavesOutAbsentAndEmptyValuesInDeclarationOrder) {
    struct Case {
        std::string name;
        // Already written while the table is built, so the loop only compares texts, property
        // order included.
        std::string json;
        std::string expected;
    };
    // An empty text is left out as a property but kept inside a list, because answers refer to
    // inputs by position: dropping the middle of "a", "", "c" would move "c" from index 2 to 1.
    const std::vector<Case> cases{
        {"tokenize with text", written(Models::TokenizeRequest{"EMBED", "a \"b\"\n"}),
         R"({"model":"EMBED","content":"a \"b\"\n"})"},
        {"tokenize of an empty text", written(Models::TokenizeRequest{"EMBED", ""}), R"({"model":"EMBED"})"},
        {"tokenize with nothing", written(Models::TokenizeRequest{}), R"({})"},
        {"one embedding", written(Models::EmbeddingRequest{"EMBED", "x"}), R"({"model":"EMBED","input":"x"})"},
        {"batch keeps empty elements in place",
         written(Models::EmbeddingBatchRequest{"EMBED", std::vector<std::string>{"a", "", "c"}}),
         R"({"model":"EMBED","input":["a","","c"]})"},
        {"batch without inputs", written(Models::EmbeddingBatchRequest{"EMBED", std::vector<std::string>{}}),
         R"({"model":"EMBED"})"},
        {"rerank", written(Models::RerankRequest{"RERANK", "q", std::vector<std::string>{"d1", ""}}),
         R"({"model":"RERANK","query":"q","documents":["d1",""]})"},
        {"rerank without query or documents", written(Models::RerankRequest{"RERANK", "", std::nullopt}),
         R"({"model":"RERANK"})"},
        {"chat without grammar or messages keeps its numbers",
         written(Models::ChatCompletionRequest{"EXPAND", std::vector<ChatMessage>{}, 0, 0.0, 0, 0.0, 0.0, ""}),
         R"({"model":"EXPAND","max_tokens":0,"temperature":0.0,"top_k":0,"top_p":0.0,"presence_penalty":0.0})"},
        {"message with absent content", written(ChatMessage{"user", std::nullopt}), R"({"role":"user","content":null})"},
        {"answer records write every property",
         written(ChatCompletionResponse{std::vector<std::optional<ChatChoice>>{ChatChoice{}, std::nullopt}}),
         R"({"choices":[{"message":null},null]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.json, c.expected);
    }
}

// Reads the same data with and without extra properties and compares whole records, so an unknown
// property that disturbed a neighbour would show. The extras sit at the top, inside an item and in
// nested values.
TEST(ModelResponseReadingTest, SkipsUnknownPropertiesAtEveryLevel) {
    const auto plain = EmbeddingResponse::read(R"({"data":[{"index":0,"embedding":[0,1]}]})");
    const auto noisy = EmbeddingResponse::read(
        R"({"model":"m","data":[{"object":"embedding","index":0,"x":{"a":[1,{"b":null}]},"embedding":[0,1]}],"usage":{"t":1}})");
    // Both must be present before they are dereferenced, since a body of null reads as no record
    // at all.
    ASSERT_TRUE(plain && noisy);
    EXPECT_EQ(*plain, *noisy);
    // Numbers written as integers read as floats.
    EXPECT_EQ((*plain->data)[0]->embedding, (std::vector<float>{0.0f, 1.0f}));

    const auto chat = ChatCompletionResponse::read(
        R"({"id":1,"choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[]},"logprobs":null}]})");
    ASSERT_TRUE(chat);
    EXPECT_EQ(*chat, (ChatCompletionResponse{std::vector<std::optional<ChatChoice>>{ChatChoice{ChatMessage{"assistant", "hi"}}}}));
}

// A missing property, a null one and one whose name differs in case all leave the field absent, so
// property names are matched exactly.
TEST(ModelResponseReadingTest, AbsentNullAndMisspelledPropertiesReadAsAbsent) {
    for (const char* body : {R"({})", R"({"tokens":null})", R"({"Tokens":[1]})"}) {
        SCOPED_TRACE(body);
        const auto response = TokenizeResponse::read(body);
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->tokens);
    }
    for (const char* body : {R"({})", R"({"choices":null})", R"({"Choices":[]})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(ChatCompletionResponse::read(body)->choices);
    }
    // An empty list is present with size 0, which callers can tell apart from the absent list
    // above.
    EXPECT_EQ(ChatCompletionResponse::read(R"({"choices":[]})")->choices->size(), 0u);
    // Here the choice itself exists in the list and only its message is absent.
    for (const char* choice : {R"({"message":null})", R"({})"}) {
        const auto r = ChatCompletionResponse::read(std::string(R"({"choices":[)") + choice + "]}");
        EXPECT_FALSE((*r->choices)[0]->message) << choice;
    }
    // A body of null gives no record, unlike {}, which gives a record with absent fields. Blanks
    // around it change nothing.
    EXPECT_FALSE(TokenizeResponse::read("null"));
    EXPECT_FALSE(ChatCompletionResponse::read(" null "));
}

// A number or boolean is taken as the characters it had in the JSON, a list of exactly one element
// stands for that element, and null stays absent.
TEST(ModelResponseReadingTest, ChatTextsTakeScalarsAsTheirJsonText) {
    struct Case {
        const char* content;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {R"("text")", "text"}, {"12", "12"}, {"true", "true"}, {R"(["one"])", "one"}, {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto r = ChatCompletionResponse::read(std::string(R"({"choices":[{"message":{"content":)") + c.content + "}}]}");
        EXPECT_EQ((*r->choices)[0]->message->content, c.expected);
    }
    const auto withoutContent = ChatCompletionResponse::read(R"({"choices":[{"message":{"role":"assistant"}}]})");
    EXPECT_FALSE((*withoutContent->choices)[0]->message->content);
}

// Rerank results do not refuse a repeated property; the first occurrence decides, even when it is
// null. The first item therefore has no index although a 2 follows. In the last item both values
// are already read, so the later index is skipped without checking its kind, and a text there does
// no harm. "score" is an unknown name and leaves the second item without a score.
TEST(ModelResponseReadingTest, RerankResultKeepsTheFirstOccurrence) {
    const auto r = RerankResponse::read(
        R"({"results":[{"index":null,"index":2,"relevance_score":0.5},{"index":1,"score":0.9},)"
        R"({"index":0,"relevance_score":0.25,"index":"ignored once both are read"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->results, (std::vector<std::optional<RerankResult>>{RerankResult{std::nullopt, 0.5},
                                                                    RerankResult{1, std::nullopt},
                                                                    RerankResult{0, 0.25}}));
}

// Each level adds its own property, type and element position in front of the inner message, so
// the text leads from the top of the body down to the faulty value.
TEST(ModelResponseReadingTest, RefusesRepeatsAndWrongKindsNamingTheProperty) {
    struct Case {
        const char* name;
        std::function<void()> read;
        std::string message;
    };
    // In the first case the earlier value is null and still counts as an occurrence, so a repeat
    // is detected by name and not by whether the field was filled.
    const std::vector<Case> cases{
        {"tokens twice, first null", [] { TokenizeResponse::read(R"({"tokens":null,"tokens":[1]})"); },
         "Duplicate property [tokens] encountered during deserialization of type: TokenizeResponse"},
        {"content twice", [] { ChatCompletionResponse::read(R"({"choices":[{"message":{"content":null,"content":"a"}}]})"); },
         "Error processing property [choices] of type [ChatCompletionResponse]: element [0]: Error processing property "
         "[message] of type [ChatChoice]: Duplicate property [content] encountered during deserialization of type: "
         "ChatMessage"},
        {"data as an object", [] { EmbeddingResponse::read(R"({"data":{"index":0}})"); },
         "Error processing property [data] of type [EmbeddingResponse]: Cannot read an object as a list"},
        {"index as text",
         [] { EmbeddingResponse::read(R"({"data":[{"index":"0","embedding":[1]}]})"); },
         "Error processing property [data] of type [EmbeddingResponse]: element [0]: Error processing property [index] "
         "of type [EmbeddingData]: Cannot read a string as a 32-bit integer"},
        {"content as an object",
         [] { ChatCompletionResponse::read(R"({"choices":[{"message":{"content":{}}}]})"); },
         "Error processing property [choices] of type [ChatCompletionResponse]: element [0]: Error processing property "
         "[message] of type [ChatChoice]: Error processing property [content] of type [ChatMessage]: Cannot read an "
         "object as a text"},
        {"top level array", [] { RerankResponse::read("[]"); }, "Cannot read an array as an object of type RerankResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.read();
            ADD_FAILURE() << "read without error";
        } catch (const ModelMessageError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // An empty body, an unclosed object, a trailing comma and a second value after the first are
    // each refused as a whole, with no partial record returned.
    for (const char* body : {"", "{", R"({"tokens":[1,]})", "{} {}"}) {
        EXPECT_THROW(TokenizeResponse::read(body), ModelMessageError) << body;
    }
}

}  // namespace
}  // namespace vesk::infra

namespace vesk::infra {
namespace {

// Places fragments of JSON where a chat message's content goes, so one field shows both how text
// is decoded and which syntax is refused.
TEST(ModelResponseReadingTest, ReadsJsonSyntaxExactly) {
    struct Case {
        std::string body;
        std::optional<std::string> content;  // absent: the body must be refused
    };
    const auto chat = [](const std::string& value) { return R"({"choices":[{"message":{"content":)" + value + "}}]}"; };
    const std::vector<Case> cases{
        {chat(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t"},
        {chat(R"("\u00e9\u20AC\ud83d\ude00")"), "é€😀"},
        {chat(R"("\ud83d!")"), "\xEF\xBF\xBD!"},  // an unpaired escaped surrogate cannot be UTF-8
        {chat(" \t\r\n \"spaced\" \n"), "spaced"},
        {chat("-0.5e+3"), "-0.5e+3"},
        {chat(R"("raw é")"), "raw é"},
        {chat(R"("bad \x")"), std::nullopt},
        {chat(R"("bad \u12")"), std::nullopt},
        {chat("\"tab\tinside\""), std::nullopt},
        {chat("\"\xC3\""), std::nullopt},
        {chat("01"), std::nullopt},
        {chat("1."), std::nullopt},
        {chat("-"), std::nullopt},
        {chat("tru"), std::nullopt},
        {chat("[]"), std::nullopt},
        {chat(R"(["a","b"])"), std::nullopt},
        {chat("[[1]]"), std::nullopt},
        {R"({"choices":[],})", std::nullopt},
        {R"({"choices":[1 2]})", std::nullopt},
        {R"({choices:[]})", std::nullopt},
        {R"({"choices":[]}x)", std::nullopt},
        {R"({"skip":[)" + std::string(300, '[') + std::string(300, ']') + "]}", std::nullopt},
    };
    for (const auto& c : cases) {
        // The deeply nested body has over 600 characters, so only its beginning goes into the
        // trace.
        SCOPED_TRACE(c.body.substr(0, 80));
        if (!c.content) {
            EXPECT_THROW(ChatCompletionResponse::read(c.body), ModelMessageError);
            continue;
        }
        const auto r = ChatCompletionResponse::read(c.body);
        // Checks each step of the path first, because the next line dereferences all of them.
        ASSERT_TRUE(r && r->choices && (*r->choices)[0] && (*r->choices)[0]->message);
        EXPECT_EQ((*r->choices)[0]->message->content, c.content);
    }
    // Unknown values are skipped whatever they hold, as long as they are JSON.
    EXPECT_TRUE(ChatCompletionResponse::read(R"({"x":{"y":[true,false,null,-1.5E-2,"\u0041",{}]},"choices":null})"));
}

// An index is judged by its value, not its spelling: 3.0 and 1e2 are whole and read as 3 and 100,
// while 1.5 is refused. 2147483648 is one above the 32-bit maximum and is refused, not wrapped
// round. The list [1] is refused too, although a chat text would accept a single-element list.
TEST(ModelResponseReadingTest, ReadsNumbersIntoTheirFieldTypes) {
    struct Case {
        std::string index;
        std::optional<std::int32_t> expected;  // absent: refused
    };
    const std::vector<Case> cases{
        {"0", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483648LL}, {"3.0", 3}, {"1e2", 100},
        {"2147483648", std::nullopt}, {"1.5", std::nullopt}, {"true", std::nullopt}, {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string body = R"({"data":[{"index":)" + c.index + R"(,"embedding":[1]}]})";
        if (!c.expected) {
            EXPECT_THROW(EmbeddingResponse::read(body), ModelMessageError);
            continue;
        }
        EXPECT_EQ((*EmbeddingResponse::read(body)->data)[0]->index, c.expected);
    }
    // Values outside the range of a float are not an error at this level: 1e39 and -1e400 become
    // infinities and 1e-50 becomes 0. The client later refuses infinite vectors.
    const auto vector = EmbeddingResponse::read(R"({"data":[{"index":0,"embedding":[1e39,-1e400,1e-50,0.1]}]})");
    const auto& values = *(*vector->data)[0]->embedding;
    EXPECT_TRUE(std::isinf(values[0]) && std::isinf(values[1]) && values[1] < 0);
    EXPECT_EQ(values[2], 0.0f);
    EXPECT_EQ(values[3], 0.1f);
    // Scores are read as doubles, so it takes 1e400 to overflow, whereas 1e39 already does so in a
    // vector.
    const auto score = RerankResponse::read(R"({"results":[{"index":0,"relevance_score":1e400}]})");
    EXPECT_TRUE(std::isinf(*(*score->results)[0]->score));
}

}  // namespace
}  // namespace vesk::infra

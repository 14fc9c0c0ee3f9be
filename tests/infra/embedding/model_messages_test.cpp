#include "vesk/infra/embedding/model_messages.hpp"

#include <gtest/gtest.h>

#include "vesk/infra/embedding/managed_search_models.hpp"

namespace vesk::infra {
namespace {

using Models = ManagedSearchModels;

template <class Record>
std::string written(const Record& record) {
    support::JsonWriter out;
    record.writeJson(out);
    return out.take();
}

TEST(ModelRequestWritingTest, LeavesOutAbsentAndEmptyValuesInDeclarationOrder) {
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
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

TEST(ModelResponseReadingTest, SkipsUnknownPropertiesAtEveryLevel) {
    const auto plain = EmbeddingResponse::read(R"({"data":[{"index":0,"embedding":[0,1]}]})");
    const auto noisy = EmbeddingResponse::read(
        R"({"model":"m","data":[{"object":"embedding","index":0,"x":{"a":[1,{"b":null}]},"embedding":[0,1]}],"usage":{"t":1}})");
    ASSERT_TRUE(plain && noisy);
    EXPECT_EQ(*plain, *noisy);
    // Numbers written as integers read as floats.
    EXPECT_EQ((*plain->data)[0]->embedding, (std::vector<float>{0.0f, 1.0f}));

    const auto chat = ChatCompletionResponse::read(
        R"({"id":1,"choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[]},"logprobs":null}]})");
    ASSERT_TRUE(chat);
    EXPECT_EQ(*chat, (ChatCompletionResponse{std::vector<std::optional<ChatChoice>>{ChatChoice{ChatMessage{"assistant", "hi"}}}}));
}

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
    EXPECT_EQ(ChatCompletionResponse::read(R"({"choices":[]})")->choices->size(), 0u);
    for (const char* choice : {R"({"message":null})", R"({})"}) {
        const auto r = ChatCompletionResponse::read(std::string(R"({"choices":[)") + choice + "]}");
        EXPECT_FALSE((*r->choices)[0]->message) << choice;
    }
    EXPECT_FALSE(TokenizeResponse::read("null"));
    EXPECT_FALSE(ChatCompletionResponse::read(" null "));
}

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

TEST(ModelResponseReadingTest, RerankResultKeepsTheFirstOccurrence) {
    const auto r = RerankResponse::read(
        R"({"results":[{"index":null,"index":2,"relevance_score":0.5},{"index":1,"score":0.9},)"
        R"({"index":0,"relevance_score":0.25,"index":"ignored once both are read"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->results, (std::vector<std::optional<RerankResult>>{RerankResult{std::nullopt, 0.5},
                                                                    RerankResult{1, std::nullopt},
                                                                    RerankResult{0, 0.25}}));
}

TEST(ModelResponseReadingTest, RefusesRepeatsAndWrongKindsNamingTheProperty) {
    struct Case {
        const char* name;
        std::function<void()> read;
        std::string message;
    };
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
    for (const char* body : {"", "{", R"({"tokens":[1,]})", "{} {}"}) {
        EXPECT_THROW(TokenizeResponse::read(body), ModelMessageError) << body;
    }
}

}  // namespace
}  // namespace vesk::infra

// The answers of the model server that the model client reads (tokenize,
// embeddings, reranking, chat completion) and the chat message it also writes.
// Records are immutable values, safe to share between threads. Reading is
// lenient about order, unknown properties and absent values, and strict about
// repeated properties and value kinds: a failure throws ModelMessageError,
// whose message names the property path.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/support/json.hpp"

namespace vesk::infra {

class ModelMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TokenizeResponse {
    std::optional<std::vector<std::int32_t>> tokens;

    // Absent for a body that is the JSON literal null.
    static std::optional<TokenizeResponse> read(std::string_view body);
    bool operator==(const TokenizeResponse&) const = default;
};

struct EmbeddingData {
    std::optional<std::int32_t> index;
    // A JSON null element reads as NaN, which the client refuses as a missing value.
    std::optional<std::vector<float>> embedding;

    bool operator==(const EmbeddingData&) const = default;
};

struct EmbeddingResponse {
    // A JSON null element stays in the list as an absent item.
    std::optional<std::vector<std::optional<EmbeddingData>>> data;

    static std::optional<EmbeddingResponse> read(std::string_view body);
    bool operator==(const EmbeddingResponse&) const = default;
};

struct RerankResult {
    std::optional<std::int32_t> index;
    std::optional<double> score;  // "relevance_score"

    bool operator==(const RerankResult&) const = default;
};

struct RerankResponse {
    std::optional<std::vector<std::optional<RerankResult>>> results;

    static std::optional<RerankResponse> read(std::string_view body);
    bool operator==(const RerankResponse&) const = default;
};

struct ChatMessage {
    std::optional<std::string> role;
    std::optional<std::string> content;

    // Both properties, an absent one as null.
    void writeJson(support::JsonWriter& out) const;
    bool operator==(const ChatMessage&) const = default;
};

struct ChatChoice {
    std::optional<ChatMessage> message;

    void writeJson(support::JsonWriter& out) const;
    bool operator==(const ChatChoice&) const = default;
};

struct ChatCompletionResponse {
    std::optional<std::vector<std::optional<ChatChoice>>> choices;

    static std::optional<ChatCompletionResponse> read(std::string_view body);
    void writeJson(support::JsonWriter& out) const;
    bool operator==(const ChatCompletionResponse&) const = default;
};

}  // namespace vesk::infra

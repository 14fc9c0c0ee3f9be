// ManagedSearchModels: the SearchModels port over the local model server. Each
// operation is at most one JSON request through the runtime call (which starts
// the server, posts and retries while it answers 503); answers are checked
// strictly and turned into the port's values. No mutable state: safe to call
// from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/search_models.hpp"
#include "vesk/infra/embedding/model_messages.hpp"
#include "vesk/infra/runtime/llama_runtime.hpp"
#include "vesk/infra/runtime/managed_runtime_http.hpp"

namespace vesk::infra {

class ManagedSearchModels final : public app::SearchModels {
public:
    // Posts one request to the model server and returns its answer, whatever its status.
    using RuntimeCall = std::function<ManagedRuntimeHttp::Response(const LlamaRuntime::Request&)>;
    // The combined recipe id of the listed artifacts, in the given order.
    using ArtifactRecipe = std::function<std::string(const std::vector<std::string>&)>;

    static constexpr std::chrono::seconds kTokenizeTimeout{30};
    static constexpr std::chrono::minutes kModelTimeout{2};
    static constexpr std::int32_t kDimensions = 768;
    static constexpr std::int32_t kMaxInputTokens = 2048;
    static constexpr std::string_view kExpansionPromptPrefix = "/no_think Expand this search query: ";
    static constexpr std::string_view kExpansionGrammar =
        "root ::= line+\n"
        "line ::= type \": \" content \"\\n\"\n"
        "type ::= \"lex\" | \"vec\" | \"hyde\"\n"
        "content ::= [^\\n]+\n";

    // Request records: written with the omission rules (absent, empty texts and
    // empty lists left out) in declaration order.
    struct TokenizeRequest {
        std::optional<std::string> model;
        std::optional<std::string> content;
        void writeJson(support::JsonWriter& out) const;
        bool operator==(const TokenizeRequest&) const = default;
    };
    struct EmbeddingRequest {
        std::optional<std::string> model;
        std::optional<std::string> input;
        void writeJson(support::JsonWriter& out) const;
        bool operator==(const EmbeddingRequest&) const = default;
    };
    struct EmbeddingBatchRequest {
        std::optional<std::string> model;
        std::optional<std::vector<std::string>> input;
        void writeJson(support::JsonWriter& out) const;
        bool operator==(const EmbeddingBatchRequest&) const = default;
    };
    struct RerankRequest {
        std::optional<std::string> model;
        std::optional<std::string> query;
        std::optional<std::vector<std::string>> documents;
        void writeJson(support::JsonWriter& out) const;
        bool operator==(const RerankRequest&) const = default;
    };
    // The five sampling numbers are always written, also when 0.
    struct ChatCompletionRequest {
        std::optional<std::string> model;
        std::optional<std::vector<ChatMessage>> messages;
        std::int32_t maxTokens = 0;
        double temperature = 0.0;
        std::int32_t topK = 0;
        double topP = 0.0;
        double presencePenalty = 0.0;
        std::optional<std::string> grammar;
        void writeJson(support::JsonWriter& out) const;
        bool operator==(const ChatCompletionRequest&) const = default;
    };

    // An empty runtime call is MissingValue "runtime". The artifact recipe is
    // used by embeddingMetadata only.
    ManagedSearchModels(RuntimeCall runtime, ArtifactRecipe artifactRecipe);

    std::int32_t countTokens(const std::string& text) override;
    std::vector<float> embed(const std::string& text) override;
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override;
    EmbeddingMetadata embeddingMetadata() override;
    Expansion expand(const std::string& query) override;
    std::vector<RerankScore> rerank(const std::string& query, const std::vector<std::string>& documents,
                                    std::int32_t limit) override;

    // The lex/vec/hyde lines of an expansion reply; other lines are skipped.
    static Expansion parseExpansion(std::string_view reply);
    // Well-formed UTF-8 with every unpaired surrogate (and any other ill-formed
    // sequence) replaced by U+FFFD; a text that needs no change comes back as it is.
    static std::string nullToEmpty(std::string_view text);

private:
    std::string postRuntimeRequest(std::string path, JsonPayload payload, std::chrono::milliseconds timeout) const;
    std::vector<std::vector<float>> embeddingVectors(const std::string& body) const;

    RuntimeCall runtime_;
    ArtifactRecipe artifactRecipe_;
};

}  // namespace vesk::infra

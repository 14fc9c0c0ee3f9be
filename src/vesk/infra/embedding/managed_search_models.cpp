/*
 * Turns token counts, embeddings, query expansion and reranking into JSON requests to a local
 * model server, and checks the replies before their values are returned. Caller text is first
 * repaired to well-formed UTF-8, then a request record is posted through one shared helper. The
 * reply body is read into a record, and its indexes and numbers are checked before they are used.
 * A failed call, a non-2xx status or a malformed reply ends in the same kind of exception, with a
 * remedy attached. The recipe metadata is computed without calling the server.
 */
#include "vesk/infra/embedding/managed_search_models.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

using app::AppError;
using app::AppException;
using Role = LlamaRuntime::ModelRole;

constexpr std::string_view kRemediation = "Run `vesk system pull`, then retry.";
// Each of these four messages serves two cases: a body that cannot be read, and one that reads but
// breaks a later check.
constexpr std::string_view kTokenizerInvalid = "The tokenizer returned an invalid response.";
constexpr std::string_view kEmbeddingInvalid = "The embedding runtime returned an invalid response.";
constexpr std::string_view kExpanderInvalid = "The query expander returned an invalid response.";
constexpr std::string_view kRerankerInvalid = "The reranker returned an invalid response.";

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
const Logger& logger() {
    static const Logger instance("ManagedSearchModels");
    return instance;
}

// Being noreturn lets callers dereference an optional straight after a guard that calls this. The
// cause, when given, keeps the original exception attached to the new one.
[[noreturn]] void fail(std::string_view message, std::exception_ptr cause = nullptr) {
    if (cause) throw AppException(AppError::Code::OPERATION_FAILED, std::string(message), std::string(kRemediation), cause);
    throw AppException(AppError::Code::OPERATION_FAILED, std::string(message), std::string(kRemediation));
}

// Reads an answer; a body that reads as nothing or not at all is the operation's invalid response.
template <class Record>
Record readResponse(const std::string& body, std::string_view invalidMessage) {
    std::optional<Record> record;
    try {
        record = Record::read(body);
    } catch (const AppException&) {
        // Caught ahead of the general handler so that an application error keeps its own code and
        // message instead of being wrapped as an invalid response.
        throw;
    } catch (const std::exception&) {
        fail(invalidMessage, std::current_exception());
    }
    if (!record) fail(invalidMessage);
    // The explicit move is needed because a dereferenced optional is not moved implicitly on
    // return.
    return std::move(*record);
}

std::string model(Role role) { return std::string(role.name()); }

// The multi-byte sequence length of a UTF-8 lead byte, 0 when it cannot lead.
int sequenceLength(unsigned char b) {
    if (b < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms; leads above F4 would go
    // past U+10FFFF. The second byte is not judged here, so callers must still validate the whole
    // sequence.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A surrogate half encoded as three bytes (ED A0..BF xx), as UTF-16 text turned
// into bytes one code unit at a time produces; returns the code unit or 0.
char32_t encodedSurrogate(std::string_view text, std::size_t i) {
    // Also covers an offset at or past the end, which lets the caller probe i + 3 without a bounds
    // check of its own.
    if (i + 2 >= text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || !isContinuation(b2)) return 0;
    // ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D. The result lies in D800..DFFF, so 0 is free
    // to mean "no surrogate".
    return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

}  // namespace

void ManagedSearchModels::TokenizeRequest::writeJson(support::JsonWriter& out) const {
    out.beginObject().fieldIfPresent("model", model).fieldIfPresent("content", content).endObject();
}

void ManagedSearchModels::EmbeddingRequest::writeJson(support::JsonWriter& out) const {
    out.beginObject().fieldIfPresent("model", model).fieldIfPresent("input", input).endObject();
}

void ManagedSearchModels::EmbeddingBatchRequest::writeJson(support::JsonWriter& out) const {
    out.beginObject().fieldIfPresent("model", model);
    if (input) out.fieldIfPresent("input", *input);
    out.endObject();
}

void ManagedSearchModels::RerankRequest::writeJson(support::JsonWriter& out) const {
    out.beginObject().fieldIfPresent("model", model).fieldIfPresent("query", query);
    if (documents) out.fieldIfPresent("documents", *documents);
    out.endObject();
}

void ManagedSearchModels::ChatCompletionRequest::writeJson(support::JsonWriter& out) const {
    out.beginObject().fieldIfPresent("model", model);
    // The array is written by hand, so the rule that empty lists are left out has to be applied
    // here as well.
    if (messages && !messages->empty()) {
        out.key("messages").beginArray();
        for (const auto& message : *messages) message.writeJson(out);
        out.endArray();
    }
    out.field("max_tokens", maxTokens)
        .field("temperature", temperature)
        .field("top_k", topK)
        .field("top_p", topP)
        .field("presence_penalty", presencePenalty)
        .fieldIfPresent("grammar", grammar)
        .endObject();
}

ManagedSearchModels::ManagedSearchModels(RuntimeCall runtime, ArtifactRecipe artifactRecipe)
    : runtime_(std::move(runtime)), artifactRecipe_(std::move(artifactRecipe)) {
    // Checked at construction so that later calls can invoke it unconditionally. The artifact
    // recipe is not checked until the metadata is asked for.
    if (!runtime_) throw support::MissingValue("runtime");
}

std::string ManagedSearchModels::postRuntimeRequest(std::string path, JsonPayload payload,
                                                    std::chrono::milliseconds timeout) const {
    ManagedRuntimeHttp::Response response;
    try {
        response = runtime_(LlamaRuntime::Request(std::move(path), std::move(payload), timeout));
    } catch (const AppException&) {
        // An application error raised by the runtime call passes through unchanged; other standard
        // exceptions are wrapped with the original as cause.
        throw;
    } catch (const std::exception&) {
        fail("Could not call the managed search runtime.", std::current_exception());
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        // The body goes to the log only; the exception carries just the status code.
        logger().warn("Managed search runtime returned HTTP {}: {}", response.statusCode, response.body);
        fail("The managed search runtime returned HTTP " + std::to_string(response.statusCode) + ".");
    }
    return std::move(response.body);
}

std::int32_t ManagedSearchModels::countTokens(const std::string& text) {
    const std::string body = postRuntimeRequest(
        "/tokenize", TokenizeRequest{model(Role::EMBED), nullToEmpty(text)}, kTokenizeTimeout);
    const auto response = readResponse<TokenizeResponse>(body, kTokenizerInvalid);
    if (!response.tokens) fail(kTokenizerInvalid);
    // The count is the length of the returned token list; an empty list is a valid answer of 0,
    // while a missing one fails.
    return static_cast<std::int32_t>(response.tokens->size());
}

std::vector<float> ManagedSearchModels::embed(const std::string& text) {
    const std::string body = postRuntimeRequest(
        "/v1/embeddings", EmbeddingRequest{model(Role::EMBED), nullToEmpty(text)}, kModelTimeout);
    auto vectors = embeddingVectors(body);
    // One text was sent, so any other number of vectors cannot be matched to it. This also rejects
    // an empty data list, which the shared reader lets through.
    if (vectors.size() != 1) fail(kEmbeddingInvalid);
    return std::move(vectors.front());
}

std::vector<std::vector<float>> ManagedSearchModels::embedBatch(const std::vector<std::string>& texts) {
    // No request is made for an empty batch, so the size check below compares against at least one
    // text.
    if (texts.empty()) return {};
    std::vector<std::string> inputs;
    inputs.reserve(texts.size());
    for (const auto& text : texts) inputs.push_back(nullToEmpty(text));
    const std::string body = postRuntimeRequest(
        "/v1/embeddings", EmbeddingBatchRequest{model(Role::EMBED), std::move(inputs)}, kModelTimeout);
    auto vectors = embeddingVectors(body);
    // The vectors are already in index order without gaps, so equal counts mean that result i
    // belongs to text i.
    if (vectors.size() != texts.size()) fail("The embedding runtime returned an incomplete batch response.");
    return vectors;
}

// Places each vector by the index the server gave, not by its position in the reply: items with
// indexes 1, 0 come back swapped into 0, 1. Two items with indexes 0, 0 fail as a duplicate, and
// 0, 2 fail as out of range.
std::vector<std::vector<float>> ManagedSearchModels::embeddingVectors(const std::string& body) const {
    auto response = readResponse<EmbeddingResponse>(body, kEmbeddingInvalid);
    if (!response.data) fail(kEmbeddingInvalid);
    auto& data = *response.data;
    std::vector<std::vector<float>> slots(data.size());
    std::vector<bool> filled(data.size(), false);
    for (auto& item : data) {
        // The order of tests matters: each one guards the dereference that follows it.
        if (!item || !item->index || !item->embedding || item->embedding->empty()) fail(kEmbeddingInvalid);
        const std::int32_t index = *item->index;
        if (index < 0 || static_cast<std::size_t>(index) >= data.size() || filled[index]) fail(kEmbeddingInvalid);
        // A single NaN or infinity rejects the whole reply.
        for (float value : *item->embedding) {
            if (!std::isfinite(value)) fail("The embedding runtime returned an invalid vector.");
        }
        slots[index] = std::move(*item->embedding);
        filled[index] = true;
    }
    // Every slot is filled here: n items, each in its own slot below n.
    return slots;
}

app::SearchModels::EmbeddingMetadata ManagedSearchModels::embeddingMetadata() {
    if (!artifactRecipe_) throw support::MissingValue("artifactRecipe");
    // The model id depends on the model artifact alone, whereas the tokenizer id also covers the
    // model name, the endpoint and the runtime artifacts. Changing any of these strings or their
    // order changes the input to the id.
    const std::string modelRecipe =
        domain::RecipeId::of({"embedding.model", "v1", artifactRecipe_({std::string(Role(Role::EMBED).modelArtifactId())})});
    const std::string tokenizerRecipe =
        domain::RecipeId::of({"embedding.tokenizer", "v1", "model=" + model(Role::EMBED), "endpoint=/tokenize",
                              artifactRecipe_(Role(Role::EMBED).runtimeArtifactIds())});
    return EmbeddingMetadata{modelRecipe, tokenizerRecipe, kDimensions, kMaxInputTokens};
}

app::SearchModels::Expansion ManagedSearchModels::expand(const std::string& query) {
    ChatCompletionRequest request;
    request.model = model(Role::EXPAND);
    request.messages = std::vector<ChatMessage>{ChatMessage{"user", std::string(kExpansionPromptPrefix) + nullToEmpty(query)}};
    request.maxTokens = 600;
    request.temperature = 0.7;
    request.topK = 20;
    request.topP = 0.8;
    request.presencePenalty = 0.5;
    // The grammar asks for the same "kind: text" lines that parseExpansion reads, so the two must
    // change together.
    request.grammar = std::string(kExpansionGrammar);
    const std::string body = postRuntimeRequest("/v1/chat/completions", request, kModelTimeout);
    const auto response = readResponse<ChatCompletionResponse>(body, kExpanderInvalid);
    if (!response.choices || response.choices->empty()) fail(kExpanderInvalid);
    const auto& first = response.choices->front();
    // Only the first choice is used. A blank reply is an error, but a reply with text and no
    // recognised line yields an empty expansion.
    if (!first || !first->message || !first->message->content || support::isBlank(*first->message->content))
        fail(kExpanderInvalid);
    return parseExpansion(*first->message->content);
}

std::vector<app::SearchModels::RerankScore> ManagedSearchModels::rerank(const std::string& query,
                                                                        const std::vector<std::string>& documents,
                                                                        std::int32_t limit) {
    if (documents.empty() || limit < 1) return {};
    std::vector<std::string> sanitised;
    sanitised.reserve(documents.size());
    for (const auto& document : documents) sanitised.push_back(nullToEmpty(document));
    const std::string body = postRuntimeRequest(
        "/reranking", RerankRequest{model(Role::RERANK), nullToEmpty(query), std::move(sanitised)}, kModelTimeout);
    const auto response = readResponse<RerankResponse>(body, kRerankerInvalid);
    if (!response.results) fail(kRerankerInvalid);
    std::vector<RerankScore> scores;
    scores.reserve(response.results->size());
    for (const auto& result : *response.results) {
        if (!result || !result->index || !result->score) fail(kRerankerInvalid);
        const std::int32_t index = *result->index;
        const double score = *result->score;
        // The index must point into the documents sent, since callers use it to find their
        // document. Non-finite scores are refused before the sort, where a NaN would break the
        // ordering that the comparison needs.
        if (index < 0 || static_cast<std::size_t>(index) >= documents.size() || !std::isfinite(score))
            fail(kRerankerInvalid);
        // 1.3 becomes 1 and -0.2 becomes 0. A score of -0.0 passes through clamp unchanged because
        // it compares equal to 0.0, hence the next line.
        double clamped = std::clamp(score, 0.0, 1.0);
        if (clamped == 0.0) clamped = 0.0;  // no negative zero
        scores.push_back(RerankScore{index, clamped});
    }
    // Stable, so equal scores keep the server's order; 1.2 and 1.7 both clamp to 1.0 and count as
    // a tie.
    std::stable_sort(scores.begin(), scores.end(),
                     [](const RerankScore& a, const RerankScore& b) { return a.score > b.score; });
    // Cut only after sorting, so the best scores are the ones kept.
    if (scores.size() > static_cast<std::size_t>(limit)) scores.resize(static_cast<std::size_t>(limit));
    return scores;
}

app::SearchModels::Expansion ManagedSearchModels::parseExpansion(std::string_view reply) {
    Expansion expansion;
    // Decoded to code points so that breaks such as U+2028, several bytes long in UTF-8, can be
    // tested as one element.
    const std::u32string text = support::decodeUtf8(reply);
    std::size_t start = 0;
    auto handleLine = [&](std::u32string_view line32) {
        const std::string line = support::strip(support::encodeUtf8(line32));
        const auto colon = line.find(':');
        // The first colon splits the line, so "vec: a: b" has the value "a: b". A line without a
        // colon, or with nothing before it, is skipped.
        if (colon == std::string::npos || colon == 0) return;
        const std::string kind = support::toLowerRoot(support::strip(std::string_view(line).substr(0, colon)));
        std::string value;
        bool inRun = false;
        // Runs of whitespace shrink to one space: "LEX:  red   fox" gives kind "lex" and value
        // "red fox". Going byte by byte cannot split a character, since bytes of multi-byte UTF-8
        // sequences are never ASCII.
        for (char c : std::string_view(line).substr(colon + 1)) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                if (!inRun) value.push_back(' ');
                inRun = true;
            } else {
                value.push_back(c);
                inRun = false;
            }
        }
        value = support::strip(value);
        if (value.empty()) return;
        if (kind == "lex") expansion.lexical.push_back(std::move(value));
        else if (kind == "vec") expansion.vector.push_back(std::move(value));
        else if (kind == "hyde") expansion.hyde.push_back(std::move(value));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        const bool isBreak = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' ||
                             c == U'\u2028' || c == U'\u2029';
        if (!isBreak) continue;
        handleLine(std::u32string_view(text).substr(start, i - start));
        // Steps over the second half of "\r\n" so that the pair counts as one break.
        if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    // Handles a last line that has no break after it.
    if (start < text.size()) handleLine(std::u32string_view(text).substr(start));
    return expansion;
}

std::string ManagedSearchModels::nullToEmpty(std::string_view text) {
    if (support::isValidUtf8(text)) return std::string(text);
    std::string out;
    // The spare room is there because U+FFFD takes three bytes and may replace a single one.
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        if (const char32_t high = encodedSurrogate(text, i); high != 0) {
            // Only a high half looks for a partner. A low half standing alone gets 0 here and is
            // replaced below.
            const char32_t low = high <= 0xDBFF ? encodedSurrogate(text, i + 3) : 0;
            if (low >= 0xDC00) {
                // ED A0 BD ED B8 80 holds D83D and DE00, giving 0x10000 + 0xF400 + 0x200 =
                // U+1F600.
                support::appendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
                i += 6;
            } else {
                support::appendUtf8(out, 0xFFFD);
                // Moves past this half only, so a high half followed by another high half gives
                // the second its own chance to pair.
                i += 3;
            }
            continue;
        }
        const int length = sequenceLength(static_cast<unsigned char>(text[i]));
        // The length test comes first so that a sequence cut off by the end of the text is treated
        // as ill-formed.
        if (length > 0 && i + length <= text.size() && support::isValidUtf8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // Any other ill-formed stretch: the shared decoder decides where it ends.
        std::size_t end = i + 1;
        while (end < text.size() && isContinuation(static_cast<unsigned char>(text[end])) && end < i + 4) ++end;
        // The stretch is the byte at i plus at most three continuation bytes. For E2 82 followed
        // by "A" it is two bytes long, and "A" is read afresh. It always holds at least one byte,
        // so the loop moves forward.
        out += support::encodeUtf8(support::decodeUtf8(text.substr(i, end - i)));
        i = end;
    }
    return out;
}

}  // namespace vesk::infra

// Cuts arbitrary text with a small token budget and checks what the index and
// the embedding phase rely on: chunks cover the body from its first to its last
// code unit in order, each later chunk starts after the one before and ends
// past it, bodies are exact slices that never split a surrogate pair, and every
// count is the tokenizer's and within the budget. The first input byte picks
// the budget; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/system/semantic_chunker.hpp"

using namespace vesk;

namespace {

// One token per ASCII character, two per other BMP character, three per
// supplementary one: a count that never shrinks when a slice grows, as a
// real tokenizer's nearly never does.
class CharacterTokens final : public app::SearchModels {
public:
    static std::int32_t count(std::string_view text) {
        std::int32_t tokens = 0;
        for (const char32_t cp : support::decodeUtf8(text)) tokens += cp < 0x80 ? 1 : cp < 0x10000 ? 2 : 3;
        return tokens;
    }
    std::int32_t countTokens(const std::string& text) override { return count(text); }
    std::vector<float> embed(const std::string&) override { return {}; }
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>&) override { return {}; }
    EmbeddingMetadata embeddingMetadata() override { return {}; }
    Expansion expand(const std::string&) override { return {}; }
    std::vector<RerankScore> rerank(const std::string&, const std::vector<std::string>&, std::int32_t) override {
        return {};
    }
};

bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int32_t budget = 1 + data[0] % 40;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    CharacterTokens models;
    const app::SemanticChunker chunker(&models);
    std::vector<app::ChunkWrite> chunks;
    try {
        chunks = chunker.plan(body, {"model", "tokenizer", 768, app::SemanticChunker::kReservedTokens + budget});
    } catch (const app::AppException& failure) {
        // Only a character that alone counts more than the budget may stop a plan.
        fuzz::check(failure.error().message == "Could not fit one document character in the embedding model context.",
                    "unexpected failure", failure.error().message);
        return 0;
    }

    if (support::isBlank(body)) {
        fuzz::check(chunks.empty(), "chunks of a blank body", std::string(body));
        return 0;
    }
    const std::u16string units = support::toUtf16Units(body);
    fuzz::check(!chunks.empty(), "no chunks", std::string(body));
    fuzz::check(chunks.front().charStartOffset == 0, "first chunk does not start at 0", std::string(body));
    fuzz::check(chunks.back().charEndOffset == static_cast<int>(units.size()), "last chunk does not reach the end",
                std::string(body));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        const std::string where = std::to_string(i) + " of " + std::string(body);
        fuzz::check(chunk.index == static_cast<int>(i), "index out of order", where);
        fuzz::check(chunk.charStartOffset < chunk.charEndOffset, "empty chunk", where);
        const auto start = static_cast<std::size_t>(chunk.charStartOffset);
        const auto end = static_cast<std::size_t>(chunk.charEndOffset);
        fuzz::check(!isLow(units[start]) || start == 0 || !isHigh(units[start - 1]), "start splits a pair", where);
        fuzz::check(end == units.size() || !isLow(units[end]) || !isHigh(units[end - 1]), "end splits a pair", where);
        fuzz::check(chunk.body == support::fromUtf16Units(std::u16string_view(units).substr(start, end - start)),
                    "body is not the slice", where);
        fuzz::check(chunk.tokenCount == CharacterTokens::count(chunk.body), "count is not the tokenizer's", where);
        fuzz::check(chunk.tokenCount <= budget, "chunk over the budget", where);
        if (i > 0) {
            fuzz::check(chunk.charStartOffset > chunks[i - 1].charStartOffset, "start does not advance", where);
            fuzz::check(chunk.charStartOffset <= chunks[i - 1].charEndOffset, "gap between chunks", where);
            fuzz::check(chunk.charEndOffset > chunks[i - 1].charEndOffset, "end does not advance", where);
        }
    }
    return 0;
}

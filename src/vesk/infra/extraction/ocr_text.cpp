// The text printed in an image: the OCR server reads the lines, the clean-up
// model tidies them, and an acceptance rule keeps the raw text whenever the
// model's answer does not look like a faithful clean-up. The result, empty
// included, is cached on its own so a changed OCR recipe re-runs only this stage.
#include <cstdint>

#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

using app::AppError;
using app::AppException;

namespace {

constexpr const char* kOcrOperation = "ocr.text";
constexpr const char* kOcrLabel = "image OCR";
constexpr const char* kCleanupLabel = "OCR cleanup";
// A usable answer has between max(1, units / 4) and 3 * units + 200 UTF-16 units, both ends
// accepted. An excerpt of 400 units without outer blanks allows 100 to 1400. One of 3 units gives
// 3 / 4 = 0, so the floor of 1 applies.
constexpr std::size_t kMinimumChars = 1;
constexpr std::size_t kMinimumLengthDivisor = 4;
constexpr std::uint64_t kMaximumLengthMultiplier = 3;
constexpr std::uint64_t kMaximumExtraChars = 200;

// Every leading and trailing character up to U+0020 removed.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    return std::string(text.substr(begin, end - begin));
}

bool startsWithWhitespace(std::string_view text) {
    if (text.empty()) return false;
    // A UTF-8 character takes at most four bytes, so this slice holds the whole first one.
    const std::u32string first = support::decodeUtf8(text.substr(0, std::min<std::size_t>(4, text.size())));
    return !first.empty() && support::isWhitespace(first.front());
}

bool endsWithWhitespace(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx. Stepping back over them and then once more lands
    // on the lead byte, so the bytes E3 80 80 are decoded as one character.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) --start;
    const std::u32string last = support::decodeUtf8(text.substr(start));
    return !last.empty() && support::isWhitespace(last.back());
}

}  // namespace

const std::string& ManagedContentExtractor::ocrCleanupPrompt() {
    static const std::string prompt =
        "You are an expert OCR text post-processing engine. Your task is to clean and format raw OCR text that may "
        "contain English, Chinese, or a mix of both.\n"
        "\n"
        "### CORE RULES:\n"
        "1. English Words: Insert missing spaces between concatenated English words (e.g., \"UnitedKingdom\" -> "
        "\"United Kingdom\", \"Whatif\" -> \"What if\").\n"
        "2. Chinese Text: DO NOT add spaces between Chinese characters. Remove unnecessary spaces within Chinese "
        "sentences.\n"
        "3. Mixed Text: Add exactly ONE space between Chinese characters and English words/numbers for better "
        "readability (e.g., \"\u4eca\u5929\u5b66\u4e60Python3\" -> \"\u4eca\u5929\u5b66\u4e60 Python3\").\n"
        "4. Line Breaks: Remove unnatural line breaks (hard returns) that split a single sentence or paragraph. "
        "Keep intentional paragraph breaks.\n"
        "5. Punctuation:\n"
        "   - Use full-width punctuation (\uff0c\u3002\uff01\uff1f) for Chinese context.\n"
        "   - Use half-width punctuation (, . ! ?) followed by a space for English context.\n"
        "   - Fix mismatched quotes and brackets.\n"
        "6. OCR Noise: Fix obvious OCR character misrecognitions (e.g., '0' vs 'O', '1' vs 'l', '\u5df1' vs "
        "'\u5df2') ONLY when the context makes the error 100% obvious. Otherwise, keep the original character.\n"
        "\n"
        "### STRICT CONSTRAINTS:\n"
        "- DO NOT rewrite, summarize, translate, or polish the text.\n"
        "- DO NOT change the original meaning or tone.\n"
        "- DO NOT add any conversational filler (e.g., \"Here is the result:\", \"Sure\").\n"
        "- Output ONLY the cleaned raw text. No markdown formatting (no ```text blocks).\n";
    return prompt;
}

// The limits and sampling settings are repeated here as text, so a change to a constant above or
// to the request in cleanOcr needs the same change here; otherwise entries cached under the old
// values would still be served. The prompt is passed in whole, so editing it changes the recipe
// without further work.
std::string ManagedContentExtractor::ocrRecipeId() const {
    return domain::RecipeId::of({"image.ocr", "v1", "raw-response-parser=v1", ocrCleanupPrompt(),
                                 "model=OCR_CLEANUP", "temperature=0.1", "top_p=0.9", "input_chars=8000",
                                 "output_tokens=2048", "minimum_chars=1", "minimum_length_divisor=4",
                                 "maximum_length_multiplier=3", "maximum_extra_chars=200",
                                 artifactRecipeId(ocrArtifacts())});
}

std::string ManagedContentExtractor::readAndCleanOcr(const std::string& image, const std::string& sourceHash) const {
    const std::string recipe = ocrRecipeId();
    // An empty text is a valid result here (an image without printed text),
    // so only an unstripped entry counts as a miss.
    if (std::optional<std::string> cached = cache().read(kOcrOperation, recipe, sourceHash)) {
        if (support::strip(*cached) == *cached) return *cached;
    }
    const std::string raw = readOcr(image);
    // Blank OCR output skips the model call. When the model's answer is rejected, cleanOcr returns
    // the raw text, which is cached like a cleaned one, so the model is not asked again for the
    // same source and recipe.
    const std::string text = support::isBlank(raw) ? std::string() : support::strip(cleanOcr(raw));
    // Reached only when both stages returned. An exception from either leaves no entry, and the
    // next call starts over.
    cache().write(kOcrOperation, recipe, sourceHash, text);
    return text;
}

// One malformed element fails the whole reply instead of being skipped, so a partial text is never
// cached. An empty "results" array is valid and gives an empty string, while a missing one is an
// error. Texts " A ", " " and "B" become "A", a line feed and "B".
std::string ManagedContentExtractor::readOcr(const std::string& image) const {
    support::Json body = support::Json::object();
    body["image"] = support::base64Encode(image);
    const support::Json reply = parseResponse(postOcr(JsonPayload(body)), kOcrLabel);
    const auto results = reply.find("results");
    if (results == reply.end() || !results->is_array()) throw invalidRuntimeResponse(kOcrLabel);
    std::string joined;
    bool first = true;
    for (const support::Json& element : *results) {
        if (!element.is_object()) throw invalidRuntimeResponse(kOcrLabel);
        const auto txt = element.find("txt");
        if (txt == element.end() || !txt->is_string()) throw invalidRuntimeResponse(kOcrLabel);
        const std::string line = support::strip(txt->get_ref<const std::string&>());
        if (support::isBlank(line)) continue;
        if (!first) joined += '\n';
        joined += line;
        first = false;
    }
    return joined;
}

std::string ManagedContentExtractor::postOcr(const JsonPayload& payload) const {
    // The endpoint is asked for on each call and inside perform, so a runtime failure while
    // obtaining it gets the same message as a failed request. The AppException for an empty
    // endpoint passes through unchanged.
    return perform(std::string("Managed runtime request failed during ") + kOcrLabel + ".", [&] {
        const std::string endpoint = ocrEndpoint()();
        if (endpoint.empty()) {
            throw AppException(AppError::Code::OPERATION_FAILED,
                               std::string("Managed runtime returned no endpoint for ") + kOcrLabel + ".",
                               kRetryExtraction);
        }
        const ManagedRuntimeHttp::Response response =
            ManagedRuntimeHttp::postJson(httpClient().get(), endpoint, "/api/ocr", payload, kRuntimeRequestTimeout);
        return requireSuccessful(response, kOcrLabel);
    });
}

std::string ManagedContentExtractor::cleanOcr(const std::string& raw) const {
    // Cut on a character boundary: half of a surrogate pair would reach the
    // model as a broken character and leave the other half in the remainder.
    const std::string excerpt = support::utf16Prefix(raw, kOcrExcerptUnits);
    support::Json system = support::Json::object();
    system["role"] = "system";
    system["content"] = ocrCleanupPrompt();
    support::Json user = support::Json::object();
    user["role"] = "user";
    user["content"] = excerpt;
    support::Json body = support::Json::object();
    body["model"] = "OCR_CLEANUP";
    body["temperature"] = 0.1;
    body["top_p"] = 0.9;
    body["max_tokens"] = 2048;
    body["messages"] = support::Json::array({system, user});
    // Only an answer that arrived and was rejected falls back to the raw text; an exception from
    // the call or from reading its reply leaves this method.
    const std::string reply = postLlama("/v1/chat/completions", body, kCleanupLabel);
    return safeCleanedOcr(raw, excerpt, chatText(reply, kCleanupLabel));
}

// `excerpt` must be a prefix of `raw`, because its byte length is used below to find the part the
// model did not see.
std::string ManagedContentExtractor::safeCleanedOcr(const std::string& raw, const std::string& excerpt,
                                                    const std::optional<std::string>& cleaned) {
    std::string result = trim(cleaned.value_or(std::string()));
    // The order matters: a fence is recognised only at the very start, so a lead-in before it goes
    // first, and a lead-in inside the fence shows up only once the fence is gone. "Sure, here is
    // the result: A" also needs both passes, since each removes one prefix.
    result = trim(stripConversationalPrefix(result));
    result = trim(stripMarkdownFence(result));
    result = trim(stripConversationalPrefix(result));
    if (support::isBlank(result)) return raw;
    const std::size_t length = support::utf16Length(result);
    const std::size_t minimum = std::max(kMinimumChars, support::utf16Length(trim(excerpt)) / kMinimumLengthDivisor);
    if (length < minimum) return raw;
    // The fixed extra lets short texts grow through added spaces: 10 units allow 230.
    const std::uint64_t maximum =
        kMaximumLengthMultiplier * static_cast<std::uint64_t>(support::utf16Length(excerpt)) + kMaximumExtraChars;
    if (length > maximum) return raw;
    // Both sizes are bytes. For 9000 ASCII characters the excerpt holds 8000, and the last 1000
    // are appended uncleaned, outside the length check.
    if (excerpt.size() < raw.size()) {
        const std::string_view remainder = std::string_view(raw).substr(excerpt.size());
        // The model only saw the excerpt; without a break between its answer
        // and the uncleaned rest, the word at the cut would run together.
        if (!endsWithWhitespace(result) && !startsWithWhitespace(remainder)) result += '\n';
        result += remainder;
    }
    return result;
}

// Removes at most one prefix, the first in the list that matches, ignoring case; text without one
// comes back trimmed.
std::string ManagedContentExtractor::stripConversationalPrefix(std::string_view text) {
    static const char* const kPrefixes[] = {"here is the result:", "here's the result:", "sure:", "sure,",
                                            "result:"};
    const std::string trimmed = trim(text);
    const std::string lower = support::toLowerRoot(trimmed);
    for (const char* prefix : kPrefixes) {
        const std::string_view candidate(prefix);
        if (std::string_view(lower).substr(0, candidate.size()) == candidate) {
            // The cut is made in `trimmed`, not `lower`, so the rest keeps its case. The prefixes
            // are ASCII, so their byte count is also their UTF-16 length.
            const std::size_t cut = support::utf16OffsetToByteOffset(trimmed, candidate.size());
            return trim(std::string_view(trimmed).substr(cut));
        }
    }
    return trimmed;
}

// Drops the whole opening line, language tag included, and whatever follows the last fence:
// "```text", "A", "```" on three lines give "A".
std::string ManagedContentExtractor::stripMarkdownFence(std::string_view text) {
    static constexpr std::string_view kFence = "```";
    const std::string trimmed = trim(text);
    if (trimmed.compare(0, kFence.size(), kFence) != 0) return trimmed;
    const std::size_t firstLineFeed = trimmed.find('\n');
    const std::size_t lastFence = trimmed.rfind(kFence);
    // A one-line "```A```" has no line feed, and in an unclosed block the last fence is the
    // opening one, before the line feed. Both are returned with their marks.
    if (firstLineFeed == std::string::npos || lastFence == std::string::npos || lastFence <= firstLineFeed) {
        return trimmed;
    }
    return trim(std::string_view(trimmed).substr(firstLineFeed + 1, lastFence - firstLineFeed - 1));
}

}  // namespace vesk::infra

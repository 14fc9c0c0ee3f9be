// Feeds arbitrary bytes to the readers of model-server answers: each either
// returns a record or refuses with ModelMessageError, never anything else, and
// a text that nlohmann's parser accepts (and that nests no deeper than the
// reader allows) is never refused as bad JSON. Texts read from the answer are
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "vesk/infra/embedding/model_messages.hpp"

using namespace vesk;

namespace {

std::size_t depth(std::string_view text) {
    std::size_t deepest = 0;
    std::size_t current = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++current);
        } else if ((c == ']' || c == '}') && current > 0) {
            --current;
        }
    }
    return deepest;
}

template <class Record, class Check>
void readOne(std::string_view body, bool wellFormed, Check&& check) {
    try {
        if (auto record = Record::read(body)) check(*record);
    } catch (const infra::ModelMessageError& e) {
        const std::string message = e.what();
        fuzz::check(!wellFormed || message.find("Invalid JSON") == std::string::npos,
                    "well-formed JSON refused as invalid", message);
    }
}

void checkText(const std::optional<std::string>& text) {
    if (text) fuzz::check(support::isValidUtf8(*text), "text read is not UTF-8", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // nlohmann stops reading at a NUL byte, so it accepts texts with anything after one.
    const bool wellFormed = body.find('\0') == std::string_view::npos && nlohmann::json::accept(body) && depth(body) < 200;
    readOne<infra::TokenizeResponse>(body, wellFormed, [](const auto&) {});
    readOne<infra::EmbeddingResponse>(body, wellFormed, [](const auto&) {});
    readOne<infra::RerankResponse>(body, wellFormed, [](const auto&) {});
    readOne<infra::ChatCompletionResponse>(body, wellFormed, [](const infra::ChatCompletionResponse& r) {
        if (!r.choices) return;
        for (const auto& choice : *r.choices) {
            if (choice && choice->message) {
                checkText(choice->message->role);
                checkText(choice->message->content);
            }
        }
    });
    return 0;
}

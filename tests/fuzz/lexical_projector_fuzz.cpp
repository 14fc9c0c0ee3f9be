// Feeds arbitrary bytes to the tokenizer and checks what the full-text index
// relies on: non-empty tokens without white space or quotes, the projection as
// the tokens joined by blanks, and CJK detection agreeing with the tokens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/domain/search/lexical_projector.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tokens = domain::LexicalProjector::tokens(text);

    std::string joined;
    for (const auto& token : tokens) {
        fuzz::check(!token.empty(), "empty token", std::string(text));
        fuzz::check(!fuzz::holdsWhitespace(token), "white space in token", token);
        fuzz::check(token.find('"') == std::string::npos, "quote in token", token);
        fuzz::check(support::isValidUtf8(token), "token is not UTF-8", token);
        if (!joined.empty()) joined.push_back(' ');
        joined += token;
    }
    fuzz::check(domain::LexicalProjector::toProjection(text) == joined, "projection differs from tokens",
                std::string(text));

    const bool anyCjkToken = std::any_of(tokens.begin(), tokens.end(),
                                         [](const std::string& t) { return domain::LexicalProjector::containsCjk(t); });
    fuzz::check(domain::LexicalProjector::containsCjk(text) == anyCjkToken, "containsCjk disagrees with tokens",
                std::string(text));
    return 0;
}

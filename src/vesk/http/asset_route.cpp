/*
 * Splits a request target under /assets/ into a decoded project and path, giving nullopt when the
 * prefix, the separating slash or a percent escape is wrong. For example,
 * "/assets/my+docs/a/b.png?x=1" yields "my docs" and "a/b.png".
 */
#include "vesk/http/asset_route.hpp"

namespace vesk::http {

namespace {

constexpr std::string_view kPrefix = "/assets/";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> formDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with 2 < 3 and becomes 4 * 16 + 1
            // = 65, 'A', while "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::optional<AssetRoute> matchAssetRoute(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rest = target.substr(kPrefix.size());
    // The split comes before decoding, so an escaped slash (%2F) in the project stays part of its
    // name.
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::optional<std::string> project = formDecode(rest.substr(0, slash));
    std::optional<std::string> path = formDecode(rest.substr(slash + 1));
    if (!project || !path) return std::nullopt;
    return AssetRoute{std::move(*project), std::move(*path)};
}

}  // namespace vesk::http

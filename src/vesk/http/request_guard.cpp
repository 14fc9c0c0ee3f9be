/*
 * Judges request headers by comparing trimmed, lower-cased copies of them with the expected text.
 * The checks are separate, but isSameSiteRequest takes the host as given, so isOwnHost has to
 * accept that host first.
 */
#include "vesk/http/request_guard.hpp"

#include <array>
#include <charconv>

namespace vesk::http {

namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool isOwnHost(std::string_view host, int port) {
    std::string lower = asciiLower(trim(host));
    std::string_view name = lower;
    int givenPort = 80;
    std::size_t colon = name.rfind(':');
    // A colon inside the brackets of an IPv6 literal is not a port separator.
    if (colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) {
        // "localhost:8080" splits into "localhost" and 8080, while "[::1]" stays whole and keeps
        // port 80.
        std::string_view digits = name.substr(colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), givenPort);
        // The whole rest must be a number that fits an int: "localhost:" and "localhost:80a" are
        // both refused.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
        name = name.substr(0, colon);
    }
    static constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};
    for (std::string_view own : kLoopbackNames) {
        if (name == own) return givenPort == port;
    }
    return false;
}

bool isSameSiteRequest(const std::optional<std::string>& origin, const std::optional<std::string>& fetchSite,
                       std::string_view host) {
    if (origin && asciiLower(trim(*origin)) != "http://" + asciiLower(trim(host))) return false;
    if (fetchSite) {
        std::string site = asciiLower(trim(*fetchSite));
        if (site != "same-origin" && site != "none") return false;
    }
    return true;
}

bool isJsonContentType(std::string_view contentType) {
    // Without a semicolon find returns npos, and substr then takes the whole value.
    std::string_view mediaType = contentType.substr(0, contentType.find(';'));
    return asciiLower(trim(mediaType)) == "application/json";
}

}  // namespace vesk::http

/*
 * Checks three tests on request headers: whether Host names this server, whether Origin and the
 * fetch site allow a run request, and whether the content type is JSON. Each is a plain function
 * of header text, so no server is started. Letter case is ignored in all three, while near matches
 * such as a longer host name or media type are refused.
 */
#include <gtest/gtest.h>

#include "vesk/http/request_guard.hpp"

namespace vesk::http {
namespace {

TEST(RequestGuardTest, OnlyTheLoopbackNamesWithTheBoundPortAreThisServer) {
    struct Case {
        std::string host;
        int port;
        bool own;
    };
    // The port is compared as a number, so 08181 equals 8181. A sign, trailing letters, nothing
    // after the colon or a value too large to be a port all refuse the host. An IPv6 address
    // counts only in brackets.
    const std::vector<Case> cases = {
        {"127.0.0.1:8181", 8181, true},
        {"localhost:8181", 8181, true},
        {"LOCALHOST:8181", 8181, true},
        {"[::1]:8181", 8181, true},
        {" localhost:8181 ", 8181, true},
        {"localhost", 80, true},  // no port means 80
        {"[::1]", 80, true},
        {"localhost", 8181, false},
        {"localhost:80", 8181, false},
        {"localhost:08181", 8181, true},
        {"localhost:8181x", 8181, false},
        {"localhost:", 8181, false},
        {"localhost:-8181", 8181, false},
        {"evil.example:8181", 8181, false},
        {"localhost.evil.example:8181", 8181, false},
        {"127.0.0.2:8181", 8181, false},
        {"0.0.0.0:8181", 8181, false},
        {"[::2]:8181", 8181, false},
        {"::1:8181", 8181, false},
        {"", 8181, false},
        {"127.0.0.1:99999999999999", 8181, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isOwnHost(c.host, c.port), c.own) << c.host << " port " << c.port;
}

// Both headers must agree to the request: a matching origin with cross-site is still refused. An
// absent header passes, but one that is present and empty does not. The origin is compared with
// the Host text, scheme and port included, so a different loopback name is refused too.
TEST(RequestGuardTest, RunRequestsFromAnotherSiteAreRefused) {
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> fetchSite;
        bool allowed;
    };
    const std::string host = "localhost:8181";
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true},  // a local tool sends neither
        {"http://localhost:8181", std::nullopt, true},
        {"HTTP://LocalHost:8181", std::nullopt, true},
        {"http://localhost:8181", "same-origin", true},
        {std::nullopt, "none", true},
        {std::nullopt, "Same-Origin", true},
        {"http://127.0.0.1:8181", std::nullopt, false},  // another origin than the Host names
        {"http://localhost:8182", std::nullopt, false},
        {"https://localhost:8181", std::nullopt, false},
        {"http://evil.example", std::nullopt, false},
        {"null", std::nullopt, false},
        {"", std::nullopt, false},
        {"http://localhost:8181", "cross-site", false},
        {std::nullopt, "same-site", false},
        {std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSameSiteRequest(c.origin, c.fetchSite, host), c.allowed)
            << c.origin.value_or("(none)") << " / " << c.fetchSite.value_or("(none)");
    }
}

// Only the part before the semicolon counts, with spaces around it ignored. It must match as a
// whole, since application/jsonp begins with the accepted type.
TEST(RequestGuardTest, OnlyJsonBodiesAreAccepted) {
    for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             " application/json ;charset=UTF-8"}) {
        EXPECT_TRUE(isJsonContentType(type)) << type;
    }
    for (const char* type : {"", "text/plain", "application/jsonp", "application/json-patch+json",
                             "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", "json"}) {
        EXPECT_FALSE(isJsonContentType(type)) << type;
    }
}

}  // namespace
}  // namespace vesk::http

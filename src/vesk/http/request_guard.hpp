// The checks that keep the loopback server to its own page and local tools:
// the Host header must name this server (against DNS rebinding), a run
// request must be JSON and must not come from another site. Pure functions:
// safe on every thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

// Whether `host` (the Host header) is 127.0.0.1, localhost or [::1] with the
// bound port; a Host without a port means port 80. Case-insensitive.
bool isOwnHost(std::string_view host, int port);

// Whether a run request may go ahead: a present Origin must be this server's
// own origin ("http://" + the already checked Host), a present Sec-Fetch-Site
// must be "same-origin" or "none".
bool isSameSiteRequest(const std::optional<std::string>& origin, const std::optional<std::string>& fetchSite,
                       std::string_view host);

// Whether the Content-Type header names application/json (parameters such as
// a charset allowed).
bool isJsonContentType(std::string_view contentType);

}  // namespace vesk::http

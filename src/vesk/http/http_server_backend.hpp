// The boundary between EmbeddedServer and the HTTP library behind it. The
// library, and the TLS and compression libraries it needs, live in a module
// carried inside the program and loaded only when a server starts, so other
// commands never pay for them. Both sides include this header: it uses only
// standard types, and nothing is thrown across it (failures come back as
// values; a failure inside a route is reported through onFailure). A backend
// may be driven from several threads as httplib::Server may: bind and
// listenAfterBind from one, stop and isRunning from any.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http::backend {

struct Request {
    std::string target;  // as sent, query included
    std::string path;    // decoded, without the query
    // The value of a header, absent when the request has none.
    std::function<std::optional<std::string>(const std::string& name)> header;
    // Reads the whole body into `body` (POST routes only). False when it could
    // not be read; the response status then says why (413: over the cap).
    std::function<bool(std::string& body)> readBody;
};

struct Response {
    int status = -1;  // -1 leaves the library's default (200, or 206 for a range)
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is `body` with this media type.
    std::optional<std::string> contentType;
    std::string body;
    // When set, the body is streamed instead: `streamSize` bytes of media type
    // `contentType`, read in pieces by `stream(offset, length)`, which returns
    // at most `length` bytes; nothing (or nothing read) ends the answer early.
    std::optional<std::size_t> streamSize;
    std::function<std::optional<std::string>(std::size_t offset, std::size_t length)> stream;
};

using Handler = std::function<void(const Request&, Response&)>;

struct Settings {
    std::size_t maxRequestBodyBytes = 0;
    std::size_t workerThreads = 1;
    int listenBacklog = 0;
    // Runs before routing; true when it answered the request itself.
    std::function<bool(const Request&, Response&)> preRouting;
    Handler health;    // GET "/health"
    Handler assets;    // GET "/assets/.*"
    Handler run;       // POST "/api/run"
    Handler page;      // GET anything else
    // A route failed with `failure`; fills the answer.
    std::function<void(std::exception_ptr failure, Response&)> onFailure;
};

class Server {
public:
    virtual ~Server() = default;

    // Binds `host`:`port` with SO_REUSEADDR only, close-on-exec and the
    // settings' backlog. False with the errno of the failure in `error`.
    virtual bool bind(const std::string& host, int port, int& error) = 0;
    // Serves until stop(); false when the accept loop could not run.
    virtual bool listenAfterBind() = 0;
    virtual bool isRunning() const = 0;
    virtual void stop() = 0;
};

// The module's one exported function: a new server, or null when it could
// not be made. The caller deletes it.
using CreateServer = Server* (*)(const Settings& settings);
inline constexpr const char* kCreateServerSymbol = "vesk_http_backend_create_server";

}  // namespace vesk::http::backend

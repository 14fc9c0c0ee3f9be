// The boundary between EmbeddedServer and the HTTP transport behind it
// (Boost.Beast on Boost.Asio, compiled into the program). The transport owns
// sockets, parsing, limits and time-outs; EmbeddedServer owns the routes'
// meaning. Handlers run on the transport's event loop or on its pool for
// blocking work, as the route says; a failure a handler lets out is answered
// through onFailure. bind and listenAfterBind from one thread, stop and
// isRunning from any.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http::backend {

struct Request {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // percent-decoded, without the query
    // The value of a header, absent when the request has none.
    std::function<std::optional<std::string>(const std::string& name)> header;
    std::string body;  // POST "/api/run" only, read after admitRun let it through
};

struct Response {
    int status = -1;  // -1: 200
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is `body` with this media type.
    std::optional<std::string> contentType;
    std::string body;
    // When set, the body is streamed from this open file instead, `streamSize`
    // bytes of media type `contentType`, and a Range header is honoured. A
    // file that shrinks while being sent ends the answer early.
    std::optional<std::size_t> streamSize;
    std::shared_ptr<const void> streamOwner;  // keeps `streamFd` open
    int streamFd = -1;
};

using Handler = std::function<void(const Request&, Response&)>;

// Who is at the other end of a connection, as far as the platform can tell.
struct Peer {
    enum class Kind { Known, Unknown, Unsupported };
    Kind kind = Kind::Unsupported;
    uid_t uid = 0;
};

struct Settings {
    std::size_t maxRequestBodyBytes = 0;
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxHeaderFields = 100;
    std::size_t maxConnections = 512;
    std::size_t workerThreads = 1;
    std::size_t eventThreads = 2;
    int listenBacklog = 0;
    std::chrono::milliseconds headTimeout{10'000};
    std::chrono::milliseconds bodyTimeout{30'000};
    std::chrono::milliseconds writeTimeout{30'000};

    // Runs on a new connection before anything is read; false refuses it
    // with the answer filled in.
    std::function<bool(const Peer&, Response&)> admitConnection;
    // Runs before routing; true when it answered the request itself.
    std::function<bool(const Request&, Response&)> preRouting;
    // Runs on a run request's head before its body is read; true when it
    // answered the request itself.
    std::function<bool(const Request&, Response&)> admitRun;
    Handler health;  // GET "/health", on the event loop
    Handler assets;  // GET "/assets/.*", on the pool
    Handler run;     // POST "/api/run", on the pool
    Handler page;    // GET anything else, on the event loop
    // The transport's own refusals (400, 404, 405, 413, 431): fills the body.
    std::function<void(int status, Response&)> refusal;
    // A route failed with `failure`; fills the answer.
    std::function<void(std::exception_ptr failure, Response&)> onFailure;
};

class Server {
public:
    virtual ~Server() = default;

    // Binds `host`:`port` with SO_REUSEADDR only (never SO_REUSEPORT),
    // close-on-exec and the settings' backlog. False with the errno of the
    // failure in `error`.
    virtual bool bind(const std::string& host, int port, int& error) = 0;
    // Serves until stop(); false when the event loop could not run.
    virtual bool listenAfterBind() = 0;
    virtual bool isRunning() const = 0;
    // Stops accepting, closes waiting connections, lets answers in progress
    // finish; listenAfterBind then returns.
    virtual void stop() = 0;
};

std::unique_ptr<Server> createServer(const Settings& settings);

}  // namespace vesk::http::backend

/*
 * Wires the HTTP transport to the controllers: the constructor copies host and port, builds one
 * set of hooks and route handlers, and hands it to the backend. A connection passes the account
 * check, then a request passes the Host check and goes to its route; a run request also has its
 * head checked before its body is read. start() binds on the calling thread and serves on a
 * listener thread, which stop() ends and joins. One mutex serialises these calls, while an atomic
 * flag lets the listener thread report its own end without taking that mutex.
 */
#include "vesk/http/embedded_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "vesk/http/asset_route.hpp"
#include "vesk/http/request_guard.hpp"
#include "vesk/infra/logging/logging.hpp"

namespace vesk::http {

namespace {

const infra::Logger& serverLog() {
    static const infra::Logger logger("EmbeddedServer");
    return logger;
}

// The listening backlog: a burst of clients must not overflow the accept
// queue, or their connections are reset.
constexpr int kListenBacklog = 512;

// Headers already on the response stay, so a refused asset request still carries the headers set
// before the refusal.
void refuse(backend::Response& response, int status, const std::string& message) {
    response.status = status;
    response.body = message + "\n";
    response.contentType = "text/plain; charset=UTF-8";
}

// Used when a run request is refused with its body unread: on a kept-alive connection the leftover
// body bytes would be taken for the next request.
void closeConnection(backend::Response& response) { response.headers.emplace_back("Connection", "close"); }

std::string hostHeader(const backend::Request& request) { return request.header("Host").value_or(std::string()); }

// The exception's details go to the log only; the client gets a fixed text.
void answerFailure(std::exception_ptr failure, backend::Response& response) {
    serverLog().error(failure, "Unhandled HTTP request failure");
    refuse(response, 500, "Internal server error; see the Vesk log.");
}

// Failures are answered and logged here, with the route's own context.
backend::Handler guarded(backend::Handler handler) {
    return [handler = std::move(handler)](const backend::Request& request, backend::Response& response) {
        try {
            handler(request, response);
        } catch (...) {
            answerFailure(std::current_exception(), response);
        }
    };
}

}  // namespace

EmbeddedServer::EmbeddedServer(const HttpServerConfiguration& configuration, const HealthController& health,
                               const WebController& web, const RunController& run, std::string staticLocation)
    : health_(health),
      web_(web),
      run_(run),
      staticLocation_(std::move(staticLocation)),
      host_(configuration.host()),
      port_(configuration.port()) {
    // routes() reads port_ and its handlers capture this, so it runs after the member
    // initialisers.
    server_ = backend::createServer(routes());
}

// Destroying a joinable std::thread terminates the process, and so does an exception leaving a
// destructor; hence the stop here and the catch around it.
EmbeddedServer::~EmbeddedServer() {
    try {
        stop();
    } catch (...) {
        serverLog().error(std::current_exception(), "HTTP server shutdown failed");
    }
}

backend::Settings EmbeddedServer::routes() {
    backend::Settings settings;
    settings.maxRequestBodyBytes = kMaxRequestBodyBytes;
    settings.workerThreads = kWorkerThreads;
    settings.listenBacklog = kListenBacklog;

    // A copy, so that hooks needing just the port do not capture this.
    const int port = port_;
    // Indexed text and the configuration are the account's own, so only that
    // account (and root, who can read them anyway) may reach them through
    // the server.
    settings.admitConnection = [](const backend::Peer& peer, backend::Response& response) {
        // Unsupported means the platform cannot tell the peer's account at all, so the check is
        // passed over; Unknown falls through to the refusal.
        if (peer.kind == backend::Peer::Kind::Unsupported) return true;
        const uid_t own = ::geteuid();
        if (peer.kind == backend::Peer::Kind::Known && (peer.uid == own || peer.uid == 0)) return true;
        if (peer.kind == backend::Peer::Kind::Known) {
            serverLog().warn("Refused a connection from another account (uid {}); this server serves only uid {}",
                             peer.uid, own);
        } else {
            serverLog().warn("Refused a connection whose account could not be told");
        }
        refuse(response, 403, "This Vesk server serves only the account that runs it.");
        return false;
    };

    // The result reads the other way round from admitConnection: true means answered here, false
    // lets the request go on to routing.
    settings.preRouting = [port](const backend::Request& request, backend::Response& response) {
        if (isOwnHost(hostHeader(request), port)) return false;
        refuse(response, 421,
               "Misdirected request: this Vesk server answers only to http://127.0.0.1:" + std::to_string(port) +
                   "/ or http://localhost:" + std::to_string(port) + "/.");
        return true;
    };

    settings.refusal = [](int status, backend::Response& response) {
        switch (status) {
            case 413:
                // The 1 MiB in this text is kMaxRequestBodyBytes (1024 * 1024); change both
                // together.
                refuse(response, 413, "The request body is larger than 1 MiB; send a smaller run request.");
                break;
            case 431:
                refuse(response, 431, "The request head is too large: send fewer or shorter header fields.");
                break;
            case 416:
                refuse(response, 416, "The requested range lies outside the file.");
                break;
            case 405:
                refuse(response, 405, "This server answers only GET, HEAD and POST requests.");
                break;
            case 404:
                refuse(response, 404, "Not found.");
                break;
            default:
                refuse(response, status, "The request could not be read.");
                break;
        }
    };

    settings.onFailure = answerFailure;

    // Runs on the event loop, so it must not block. The status stays -1, which means 200.
    settings.health = guarded([this](const backend::Request&, backend::Response& response) {
        support::JsonWriter json;
        health_.health().writeJson(json);
        response.body = json.take();
        response.contentType = "application/json";
    });

    settings.assets = guarded([this, port](const backend::Request& request, backend::Response& response) {
        // A file inside a project must never run script in the page's origin,
        // nor be embedded or probed by another site's page.
        response.headers.emplace_back("Content-Security-Policy", "sandbox");
        // Added before the checks below, so the 403 and 404 answers carry these headers too.
        response.headers.emplace_back("X-Content-Type-Options", "nosniff");
        response.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
        // No Origin is passed here, unlike in admitRun, so the decision rests on Sec-Fetch-Site
        // and Host.
        if (!isSameSiteRequest(std::nullopt, request.header("Sec-Fetch-Site"), hostHeader(request))) {
            refuse(response, 403,
                   "Cross-site asset requests are refused; use the page at http://localhost:" + std::to_string(port) +
                       "/.");
            return;
        }
        // Takes the target as sent rather than the decoded path, so an encoded slash can still be
        // told from a separator.
        std::optional<AssetRoute> route = matchAssetRoute(request.target);
        std::optional<WebController::Asset> asset;
        if (route) asset = web_.asset(route->project, route->path);
        // A target that matches no route and an asset the controller does not return end in the
        // same 404.
        if (!asset) {
            response.status = 404;
            return;
        }
        response.contentType = asset->mediaType;
        response.streamSize = static_cast<std::size_t>(asset->file->size());
        response.streamFd = asset->file->fd();
        // `asset` is destroyed on return, before the bytes are sent; the shared owner keeps the
        // descriptor open until then.
        response.streamOwner = asset->file;
    });

    // The body is read only after the head has passed, so a refused request
    // never gets parsed, whatever its content type.
    settings.admitRun = [port](const backend::Request& request, backend::Response& response) {
        // A missing Content-Type counts as empty. A plain HTML form cannot send application/json,
        // and a cross-origin script needs a preflight for it.
        if (!isJsonContentType(request.header("Content-Type").value_or(std::string()))) {
            refuse(response, 415, "Send the run request as a JSON body with Content-Type: application/json.");
            closeConnection(response);
            return true;
        }
        if (!isSameSiteRequest(request.header("Origin"), request.header("Sec-Fetch-Site"), hostHeader(request))) {
            refuse(response, 403,
                   "Cross-site run requests are refused; use the page at http://localhost:" + std::to_string(port) +
                       "/ or a local tool.");
            closeConnection(response);
            return true;
        }
        return false;
    };

    // Reached only after admitRun returned false, so the body is complete here. It may block, as
    // it runs on the pool.
    settings.run = guarded([this](const backend::Request& request, backend::Response& response) {
        response.body = run_.run(request.body);
        response.contentType = "application/json";
    });

    // Everything else is a page resource or nothing.
    settings.page = guarded([this](const backend::Request& request, backend::Response& response) {
        std::optional<WebController::PageResource> resource = WebController::pageResource(staticLocation_, request.path);
        if (!resource) {
            response.status = 404;
            return;
        }
        response.body = std::string(resource->bytes);
        response.contentType = resource->mediaType;
    });
    return settings;
}

// Holds the mutex until the accept loop runs, so a concurrent stop() waits for that. The listener
// thread must therefore never take the mutex.
void EmbeddedServer::start() {
    std::lock_guard lock(mutex_);
    // A joinable thread marks the server as started, even if its loop has ended by itself; only
    // stop() clears that.
    if (listener_.joinable()) return;
    int error = 0;
    if (!server_->bind(host_, port_, error)) {
        // Thrown and caught at once because throw_with_nested nests the exception currently being
        // handled.
        try {
            throw std::system_error(error, std::generic_category(), "bind " + host_ + ":" + std::to_string(port_));
        } catch (...) {
            std::throw_with_nested(HttpServerStartException("The HTTP server could not listen on " + host_ + ":" +
                                                            std::to_string(port_) + "."));
        }
    }
    // Set before the thread exists: set later, it could overwrite the thread's false, or the wait
    // below could end too early.
    listening_ = true;
    listener_ = std::thread([this] {
        server_->listenAfterBind();
        listening_ = false;
    });
    // Stopping is only possible once the accept loop runs.
    while (listening_ && !server_->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool EmbeddedServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return listener_.joinable() && listening_;
}

void EmbeddedServer::stop() {
    std::lock_guard lock(mutex_);
    if (!listener_.joinable()) return;
    // Must come before the join, which otherwise waits for a loop that nobody ends.
    server_->stop();
    listener_.join();
}

std::string EmbeddedServer::uri() const { return "http://" + host_ + ":" + std::to_string(port_); }

}  // namespace vesk::http

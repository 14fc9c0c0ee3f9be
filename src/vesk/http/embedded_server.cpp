#include "vesk/http/embedded_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "vesk/app/common/app_error.hpp"
#include "vesk/http/asset_route.hpp"
#include "vesk/http/http_server_module.hpp"
#include "vesk/http/request_guard.hpp"
#include "vesk/infra/logging/logging.hpp"

namespace vesk::http {

namespace {

const infra::Logger& serverLog() {
    static const infra::Logger logger("EmbeddedServer");
    return logger;
}

constexpr std::size_t kAssetChunkBytes = 64 * 1024;

// The listening backlog; the library's own (5) lets a burst of clients
// overflow the accept queue, and their connections are reset.
constexpr int kListenBacklog = 512;

void refuse(backend::Response& response, int status, const std::string& message) {
    response.status = status;
    response.body = message + "\n";
    response.contentType = "text/plain; charset=UTF-8";
}

void closeConnection(backend::Response& response) { response.headers.emplace_back("Connection", "close"); }

std::string hostHeader(const backend::Request& request) { return request.header("Host").value_or(std::string()); }

void answerFailure(std::exception_ptr failure, backend::Response& response) {
    serverLog().error(failure, "Unhandled HTTP request failure");
    refuse(response, 500, "Internal server error; see the Vesk log.");
}

// Failures are answered on this side: nothing is thrown into the module.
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
    server_.reset(httpServerFactory()(routes()));
    if (!server_) {
        throw app::AppException(app::AppError::Code::INTERNAL_ERROR, "The HTTP server could not be created.",
                                "Run again with --verbose for diagnostic details.");
    }
}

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

    const int port = port_;
    settings.preRouting = [port](const backend::Request& request, backend::Response& response) {
        try {
            if (isOwnHost(hostHeader(request), port)) return false;
            refuse(response, 421,
                   "Misdirected request: this Vesk server answers only to http://127.0.0.1:" + std::to_string(port) +
                       "/ or http://localhost:" + std::to_string(port) + "/.");
        } catch (...) {
            answerFailure(std::current_exception(), response);
        }
        return true;
    };

    settings.onFailure = answerFailure;

    settings.health = guarded([this](const backend::Request&, backend::Response& response) {
        support::JsonWriter json;
        health_.health().writeJson(json);
        response.body = json.take();
        response.contentType = "application/json";
    });

    settings.assets = guarded([this](const backend::Request& request, backend::Response& response) {
        // A file inside a project must never run script in the page's origin.
        response.headers.emplace_back("Content-Security-Policy", "sandbox");
        response.headers.emplace_back("X-Content-Type-Options", "nosniff");
        std::optional<AssetRoute> route = matchAssetRoute(request.target);
        std::optional<WebController::Asset> asset;
        if (route) asset = web_.asset(route->project, route->path);
        if (!asset) {
            response.status = 404;
            return;
        }
        std::shared_ptr<OpenFile> file = asset->file;
        response.contentType = asset->mediaType;
        response.streamSize = static_cast<std::size_t>(file->size());
        response.stream = [file](std::size_t offset, std::size_t length) -> std::optional<std::string> {
            std::string buffer(std::min(length, kAssetChunkBytes), '\0');
            ssize_t n = ::pread(file->fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            // A file that shrank while being sent ends the answer early.
            if (n <= 0) return std::nullopt;
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        };
    });

    // The body is read only after the headers have passed, so a refused
    // request never gets parsed, whatever its content type.
    settings.run = guarded([this, port](const backend::Request& request, backend::Response& response) {
        if (!isJsonContentType(request.header("Content-Type").value_or(std::string()))) {
            refuse(response, 415, "Send the run request as a JSON body with Content-Type: application/json.");
            closeConnection(response);
            return;
        }
        if (!isSameSiteRequest(request.header("Origin"), request.header("Sec-Fetch-Site"), hostHeader(request))) {
            refuse(response, 403,
                   "Cross-site run requests are refused; use the page at http://localhost:" + std::to_string(port) +
                       "/ or a local tool.");
            closeConnection(response);
            return;
        }
        std::string body;
        if (!request.readBody(body)) {
            if (response.status == 413) {
                refuse(response, 413, "The request body is larger than 1 MiB; send a smaller run request.");
            }
            return;
        }
        response.body = run_.run(body);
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

void EmbeddedServer::start() {
    std::lock_guard lock(mutex_);
    if (listener_.joinable()) return;
    int error = 0;
    if (!server_->bind(host_, port_, error)) {
        try {
            throw std::system_error(error, std::generic_category(), "bind " + host_ + ":" + std::to_string(port_));
        } catch (...) {
            std::throw_with_nested(HttpServerStartException("The HTTP server could not listen on " + host_ + ":" +
                                                            std::to_string(port_) + "."));
        }
    }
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
    server_->stop();
    listener_.join();
}

std::string EmbeddedServer::uri() const { return "http://" + host_ + ":" + std::to_string(port_); }

}  // namespace vesk::http

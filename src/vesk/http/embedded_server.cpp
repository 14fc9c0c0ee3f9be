#include "vesk/http/embedded_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <httplib.h>

#include "vesk/http/asset_route.hpp"
#include "vesk/http/request_guard.hpp"
#include "vesk/infra/logging/logging.hpp"

namespace vesk::http {

namespace {

const infra::Logger& serverLog() {
    static const infra::Logger logger("EmbeddedServer");
    return logger;
}

constexpr std::size_t kAssetChunkBytes = 64 * 1024;

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) return std::nullopt;
    return request.get_header_value(name);
}

void refuse(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(message + "\n", "text/plain; charset=UTF-8");
}

// The library's default options add SO_REUSEPORT, which would let a second
// server share a busy port; SO_REUSEADDR alone only allows a quick restart.
void serverSocketOptions(int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Commands started by requests may launch helper processes, which must
    // not keep the port open.
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
}

// The library listens with a backlog of 5, so a burst of clients overflows
// the accept queue and connections are reset; listening again on the bound
// socket raises the backlog.
constexpr int kListenBacklog = 512;

}  // namespace

EmbeddedServer::EmbeddedServer(const HttpServerConfiguration& configuration, const HealthController& health,
                               const WebController& web, const RunController& run, std::string staticLocation)
    : health_(health),
      web_(web),
      run_(run),
      staticLocation_(std::move(staticLocation)),
      host_(configuration.host()),
      port_(configuration.port()),
      server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server_->set_socket_options([this](int socket) {
        serverSocketOptions(socket);
        socket_ = socket;
    });
    server_->set_payload_max_length(kMaxRequestBodyBytes);
    // Headers and body go out in separate writes; without this, the second
    // waits for the client's delayed acknowledgement (about 40 ms).
    server_->set_tcp_nodelay(true);
    installRoutes();
}

EmbeddedServer::~EmbeddedServer() {
    try {
        stop();
    } catch (...) {
        serverLog().error(std::current_exception(), "HTTP server shutdown failed");
    }
}

void EmbeddedServer::installRoutes() {
    const int port = port_;
    server_->set_pre_routing_handler([port](const httplib::Request& request, httplib::Response& response) {
        if (isOwnHost(request.get_header_value("Host"), port)) return httplib::Server::HandlerResponse::Unhandled;
        refuse(response, 421,
               "Misdirected request: this Vesk server answers only to http://127.0.0.1:" + std::to_string(port) +
                   "/ or http://localhost:" + std::to_string(port) + "/.");
        return httplib::Server::HandlerResponse::Handled;
    });

    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        serverLog().error(failure, "Unhandled HTTP request failure");
        refuse(response, 500, "Internal server error; see the Vesk log.");
    });

    server_->Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        support::JsonWriter json;
        health_.health().writeJson(json);
        response.set_content(json.take(), "application/json");
    });

    server_->Get("/assets/.*", [this](const httplib::Request& request, httplib::Response& response) {
        // A file inside a project must never run script in the page's origin.
        response.set_header("Content-Security-Policy", "sandbox");
        response.set_header("X-Content-Type-Options", "nosniff");
        std::optional<AssetRoute> route = matchAssetRoute(request.target);
        std::optional<WebController::Asset> asset;
        if (route) asset = web_.asset(route->project, route->path);
        if (!asset) {
            response.status = 404;
            return;
        }
        std::shared_ptr<OpenFile> file = asset->file;
        response.set_content_provider(
            static_cast<std::size_t>(file->size()), asset->mediaType,
            [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::string buffer(std::min(length, kAssetChunkBytes), '\0');
                ssize_t n = ::pread(file->fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
                // A file that shrank while being sent ends the answer early.
                if (n <= 0) return false;
                return sink.write(buffer.data(), static_cast<std::size_t>(n));
            });
    });

    // The body is read only after the headers have passed, so a refused
    // request never gets parsed, whatever its content type.
    server_->Post("/api/run", [this, port](const httplib::Request& request, httplib::Response& response,
                                           const httplib::ContentReader& readContent) {
        if (!isJsonContentType(request.get_header_value("Content-Type"))) {
            refuse(response, 415, "Send the run request as a JSON body with Content-Type: application/json.");
            response.set_header("Connection", "close");
            return;
        }
        if (!isSameSiteRequest(header(request, "Origin"), header(request, "Sec-Fetch-Site"),
                               request.get_header_value("Host"))) {
            refuse(response, 403,
                   "Cross-site run requests are refused; use the page at http://localhost:" + std::to_string(port) +
                       "/ or a local tool.");
            response.set_header("Connection", "close");
            return;
        }
        std::string body;
        bool complete = readContent([&body](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        if (!complete) {
            if (response.status == 413) {
                refuse(response, 413, "The request body is larger than 1 MiB; send a smaller run request.");
            }
            return;
        }
        response.set_content(run_.run(body), "application/json");
    });

    // Everything else is a page resource or nothing.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<WebController::PageResource> resource = WebController::pageResource(staticLocation_, request.path);
        if (!resource) {
            response.status = 404;
            return;
        }
        response.set_content(std::string(resource->bytes), resource->mediaType);
    });
}

void EmbeddedServer::start() {
    std::lock_guard lock(mutex_);
    if (listener_.joinable()) return;
    errno = 0;
    socket_ = -1;
    if (!server_->bind_to_port(host_, port_)) {
        int error = errno;
        try {
            throw std::system_error(error, std::generic_category(), "bind " + host_ + ":" + std::to_string(port_));
        } catch (...) {
            std::throw_with_nested(HttpServerStartException("The HTTP server could not listen on " + host_ + ":" +
                                                            std::to_string(port_) + "."));
        }
    }
    if (socket_ >= 0) ::listen(socket_, kListenBacklog);
    listening_ = true;
    listener_ = std::thread([this] {
        server_->listen_after_bind();
        listening_ = false;
    });
    // Stopping is only possible once the accept loop runs.
    while (listening_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// EmbeddedServer: the loopback HTTP server of `vesk server`. Routes "/health",
// "/assets/{project}/{+path}", POST "/api/run" and the carried page
// resources; refuses requests whose Host is not this server (DNS rebinding),
// serves only the account that runs it, bounds request heads, bodies, time
// and connections, and never allows cross-origin access. Connections wait on
// an event loop; only routes that block run on a pool of worker threads.
// start() and stop() may be called from any thread; they are serialised on
// the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "vesk/http/health_controller.hpp"
#include "vesk/http/http_server_backend.hpp"
#include "vesk/http/http_server_configuration.hpp"
#include "vesk/http/run_controller.hpp"
#include "vesk/http/web_controller.hpp"

namespace vesk::http {

// The server could not start; the operating system's error is nested.
class HttpServerStartException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EmbeddedServer {
public:
    static constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;
    static constexpr std::size_t kWorkerThreads = 16;

    // Host and port are taken from `configuration` now; `staticLocation` is
    // the folder of the carried page resources ("web").
    EmbeddedServer(const HttpServerConfiguration& configuration, const HealthController& health,
                   const WebController& web, const RunController& run, std::string staticLocation);
    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;
    ~EmbeddedServer();

    // Binds and starts serving. A taken address throws HttpServerStartException
    // with the std::system_error of the bind nested inside.
    void start();
    bool isRunning() const;
    // Stops accepting, lets requests in progress finish, then returns.
    // Stopping a server that does not run does nothing.
    void stop();

    // "http://" + host + ":" + port.
    std::string uri() const;
    int port() const { return port_; }

private:
    backend::Settings routes();

    const HealthController& health_;
    const WebController& web_;
    const RunController& run_;
    std::string staticLocation_;
    std::string host_;
    int port_;
    std::unique_ptr<backend::Server> server_;
    mutable std::mutex mutex_;
    std::thread listener_;
    std::atomic<bool> listening_{false};
};

}  // namespace vesk::http

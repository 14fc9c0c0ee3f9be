// The listening host and port of the HTTP server, set by the server command
// before the server is first resolved from the container. Thread-safe.
#pragma once

#include <mutex>
#include <string>

namespace vesk::http {

class HttpServerConfiguration {
public:
    static constexpr int kDefaultPort = 8181;

    explicit HttpServerConfiguration(std::string host, int port = kDefaultPort) : host_(std::move(host)), port_(port) {}

    void setHost(std::string host) {
        std::lock_guard lock(mutex_);
        host_ = std::move(host);
    }
    void setPort(int port) {
        std::lock_guard lock(mutex_);
        port_ = port;
    }
    std::string host() const {
        std::lock_guard lock(mutex_);
        return host_;
    }
    int port() const {
        std::lock_guard lock(mutex_);
        return port_;
    }

private:
    mutable std::mutex mutex_;
    std::string host_;
    int port_;
};

}  // namespace vesk::http

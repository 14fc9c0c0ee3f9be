// Helpers of the managed-runtime tests: a loopback health server whose
// answers a test scripts, /bin/sh children, and small process probes.
#pragma once

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/loopback_port.hpp"
#include "vesk/infra/runtime/child_process.hpp"

namespace vesk::testing {

// An HTTP server on 127.0.0.1 and a port of the kernel's choice. /health
// answers with the status `healthStatus` returns for the n-th request (from 1).
// A listener on one loopback port, bound as the servers bind (SO_REUSEADDR),
// so a port with connections lingering in TIME_WAIT can be held too. Holding
// fails quietly when another program already listens there.
class HeldPort {
public:
    explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    }
    HeldPort(HeldPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), held_(other.held_) {}
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

class LoopbackServer {
public:
    LoopbackServer() {
        server_.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
            const int n = ++healthRequests_;
            std::lock_guard lock(mutex_);
            response.status = healthStatus_(n);
            response.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }

    httplib::Server& server() { return server_; }
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int healthRequests() const { return healthRequests_; }
    void setHealth(std::function<int(int)> status) {
        std::lock_guard lock(mutex_);
        healthStatus_ = std::move(status);
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> healthRequests_{0};
    std::mutex mutex_;
    std::function<int(int)> healthStatus_ = [](int) { return 200; };
};

inline std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

inline bool processExists(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when gone.
inline char processState(long pid) {
    try {  // reading fails when the process ends meanwhile
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
    } catch (const std::exception&) {
        return 0;
    }
}

// True once `pid` is a zombie whose every thread has ended, so that its
// parent's next wait reports it.
inline bool isReapableZombie(long pid) {
    if (processState(pid) != 'Z') return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8)) <= 1;
    }
    return false;
}

inline long readPid(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Everything the child writes until its output ends.
inline std::string readAll(infra::ChildProcess& child) {
    std::string out;
    char buffer[512];
    while (std::size_t count = child.readOutput(buffer, sizeof buffer)) out.append(buffer, count);
    return out;
}

}  // namespace vesk::testing

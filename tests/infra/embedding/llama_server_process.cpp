/*
 * Runs a real llama-server as a child process for tests, from a preset file written to a temporary
 * folder. The constructor forks the server and returns only once its health check answers 200, so
 * a constructed object has been ready at least once. pid_ is positive while there is a child to
 * end, and stop() resets it to -1. The destructor stops the server before it deletes the folder
 * holding the preset and the log.
 */
#include "infra/embedding/llama_server_process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace vesk::testing {
namespace {

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads it back. The socket is closed before returning so that the server can bind that port
    // itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

std::optional<LlamaServerProcess::Location> LlamaServerProcess::fromEnvironment() {
    const char* server = std::getenv("VESK_LLAMA_SERVER");
    const char* models = std::getenv("VESK_LLAMA_MODELS");
    // An unset and an empty variable count the same. The paths are not checked here: a wrong
    // server path shows up later, when execl fails and the child exits with 127.
    if (server == nullptr || models == nullptr || *server == '\0' || *models == '\0') return std::nullopt;
    return Location{server, models};
}

LlamaServerProcess::LlamaServerProcess(const Location& location) {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("vesk-llama-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    {
        // The inner block closes the file, so the preset is fully written before the server
        // starts.
        std::ofstream ini(folder_ / "preset.ini");
        ini << "version = 1\n\n[*]\nctx-size = 2048\nthreads = 2\nparallel = 1\n\n"
            << "[EMBED]\nmodel = " << (location.models / "embed.gguf").string()
            << "\nembeddings = true\npooling = mean\nbatch-size = 2048\nubatch-size = 2048\n\n"
            << "[EXPAND]\nmodel = " << (location.models / "expand.gguf").string() << "\n\n"
            << "[RERANK]\nmodel = " << (location.models / "rerank.gguf").string()
            << "\nreranking = true\nbatch-size = 2048\nubatch-size = 2048\n";
    }
    port_ = freeLoopbackPort();
    const std::string server = location.server.string();
    const std::string port = std::to_string(port_);
    const std::string preset = (folder_ / "preset.ini").string();
    const std::string log = (folder_ / "server.log").string();
    const pid_t parent = ::getpid();
    // Parent and child both call setpgid, so the group exists whichever of them runs first. stop()
    // relies on it when it signals the negative pid.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its own process group, so the model instances it starts end with it.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after prctl. If it ended earlier, the
        // child already has another parent and has to exit by itself.
        if (::getppid() != parent) ::_exit(1);
        std::freopen(log.c_str(), "w", stdout);
        ::dup2(::fileno(stdout), STDERR_FILENO);
        ::execl(server.c_str(), server.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "--no-ui",
                "--models-preset", preset.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    httplib::Client health("127.0.0.1", port_);
    health.set_connection_timeout(std::chrono::seconds(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto answer = health.Get("/health"); answer && answer->status == 200) return;
        int status = 0;
        // The child has ended and is now reaped, so pid_ is cleared before its number can be
        // reused. A throwing constructor runs no destructor, so the folder is removed here, after
        // the log has been read.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string tail = logTail();
            std::filesystem::remove_all(folder_);
            throw std::runtime_error("llama-server exited at start:\n" + tail);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    const std::string tail = logTail();
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("llama-server did not become ready:\n" + tail);
}

LlamaServerProcess::~LlamaServerProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void LlamaServerProcess::stop() {
    // Makes a repeated call do nothing, and keeps kill from getting a group built from -1.
    if (pid_ > 0) {
        const pid_t group = pid_;
        ::kill(-group, SIGTERM);
        bool ended = false;
        // Up to 100 waits of 50 ms give the server about 5 seconds to end on SIGTERM.
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = ::waitpid(group, nullptr, WNOHANG) == group;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Whatever is left of the group (a slow router, its model instances) ends now.
        ::kill(-group, SIGKILL);
        if (!ended) ::waitpid(group, nullptr, 0);
        pid_ = -1;
    }
}

std::string LlamaServerProcess::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LlamaServerProcess::preset() const {
    std::ifstream in(folder_ / "preset.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string LlamaServerProcess::logTail() const {
    std::ifstream in(folder_ / "server.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // Keeps the last 4000 bytes: a log of 5000 bytes loses its first 1000. A log that cannot be
    // opened gives an empty string.
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

infra::ManagedSearchModels::RuntimeCall LlamaServerProcess::runtimeCall() const {
    auto client = infra::ManagedRuntimeHttp::newClient();
    const std::string base = endpoint();
    // Captures the client and address but not this, so the call does not depend on the object's
    // lifetime, only on a server still listening. A 503 is retried every 200 ms until the
    // deadline, then returned as it is. Each attempt gets the full timeout, so one begun just
    // before the deadline can end well after it.
    return [client, base](const infra::LlamaRuntime::Request& request) {
        const auto deadline = std::chrono::steady_clock::now() + request.timeout();
        while (true) {
            auto response =
                infra::ManagedRuntimeHttp::postJson(client.get(), base, request.path(), request.payload(), request.timeout());
            if (response.statusCode != 503 || std::chrono::steady_clock::now() >= deadline) return response;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
}

}  // namespace vesk::testing

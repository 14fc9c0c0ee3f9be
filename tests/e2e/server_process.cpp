/*
 * Launches a server as a child process for end-to-end tests and exchanges plain HTTP/1.1 with it
 * over IPv4 loopback. Construction picks or reads a port, forks the child and collects its output
 * through two pipes until stderr carries the announcement. Whichever call reaps the child stores
 * its status in exitCode_, and later calls use that to avoid signalling or waiting for the pid
 * again. The request helpers are independent of the process object: they need a port, build the
 * request text, and parse what comes back until the connection closes.
 */
#include "e2e/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vesk::e2e {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr const char* kAnnouncement = "Vesk HTTP server listening on http://localhost:";

// Returns a connected descriptor that the caller must close, or -1 when the connection fails;
// failing to create a socket throws instead. isListening relies on that difference.
int loopbackSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: passing a negative char to std::tolower is undefined
    // behaviour.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string withHost(int port, const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& headers, const std::string& body, bool hasBody) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool hostGiven = false;
    for (const auto& [name, value] : headers) {
        // Header names are case-insensitive, so a caller's "HOST" also suppresses the default and
        // lets a test send a Host of its own.
        if (lower(name) == "host") hostGiven = true;
        request += name + ": " + value + "\r\n";
    }
    if (!hostGiven) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Depends on hasBody rather than on the size, so an empty POST still sends "Content-Length:
    // 0".
    if (hasBody) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // rawRequest reads until end of stream, so without "Connection: close" a server keeping the
    // connection open would stall it until its poll times out.
    request += "Connection: close\r\n\r\n" + body;
    return request;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname then reports. The port
// is released before returning, so another process can claim it before the caller does.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool isListening(int port) {
    int fd = loopbackSocket(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ServerProcess::ServerProcess(const E2eHome& home, std::vector<std::string> args, const RunOptions& options) {
    bool portGiven = std::find(args.begin(), args.end(), "--port") != args.end();
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> full = args;
        if (!portGiven) {
            port_ = freeLoopbackPort();
            full.push_back("--port");
            full.push_back(std::to_string(port_));
        } else {
            // The last "--port" wins. base() of a reverse iterator points one past the match, so
            // for {"--port", "1", "--port", "8080"} it lands on "8080". A numeric value must
            // follow the flag.
            auto last = std::find(args.rbegin(), args.rend(), "--port");
            port_ = std::stoi(*(last.base()));
        }
        // A port fixed by the caller is tried once, since a retry would meet the same conflict.
        if (start(home, full, options) || portGiven) return;
        // Another test took the port between the check and the start.
        if (err_.find("is already in use") == std::string::npos) return;
    }
}

ServerProcess::~ServerProcess() {
    // A set exitCode_ means the child was already reaped and its pid may belong to another
    // process, so it must not be signalled.
    if (pid_ > 0 && !exitCode_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool ServerProcess::start(const E2eHome& home, const std::vector<std::string>& args, const RunOptions& options) {
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    // Output from an earlier attempt must go, or its text would be matched again by the searches
    // for the announcement and the port conflict.
    out_.clear();
    err_.clear();
    exitCode_.reset();
    announced_ = false;

    ChildLaunch launch(home, args, options);

    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of executed programs, while the copies dup2
    // makes in the child stay open across execve.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // From here the child must reach execve or _exit. _exit skips exit handlers and the
        // flushing of stdio buffers copied from the parent; 127 reports a failed setup or launch.
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(err[1], STDERR_FILENO) < 0 || ::chdir(launch.directory()) != 0) {
            ::_exit(127);
        }
        ::execve(launch.program(), launch.argv(), launch.envp());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];

    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        // The 100 ms limit lets the loop notice an exited child or the deadline even when no
        // output arrives.
        int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN, because a hangup can be reported on its own.
            if (fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
        // Searches the accumulated text, so an announcement split across two reads is still found.
        if (err_.find(kAnnouncement) != std::string::npos && err_.find('\n') != std::string::npos) {
            announced_ = true;
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Death by signal maps to 128 plus the signal number, as in shells: SIGKILL (9) gives
            // 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drain(true);
            return false;
        }
    }
    return false;
}

// With untilEnd, each poll waits up to 5 seconds for more data or end of file, which bounds the
// wait if another process still holds the write end. Without it, just what is already buffered is
// taken.
void ServerProcess::drain(bool untilEnd) {
    int fds[2] = {outFd_, errFd_};
    std::string* sinks[2] = {&out_, &err_};
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        for (;;) {
            struct pollfd fd = {fds[i], POLLIN, 0};
            if (::poll(&fd, 1, untilEnd ? 5000 : 0) <= 0) break;
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n <= 0) break;
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
}

// Blocks without a time limit until the child exits. A child that doesn't handle SIGTERM yields
// 143; if the exit is already recorded, that code is returned and no signal is sent.
int ServerProcess::terminate() {
    if (!exitCode_ && pid_ > 0) ::kill(pid_, SIGTERM);
    return wait();
}

int ServerProcess::wait() {
    if (exitCode_) return *exitCode_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    drain(true);
    return *exitCode_;
}

// Counts entries in Linux's /proc, so the process must still exist; the iterator throws if the
// directory can't be opened.
int ServerProcess::openDescriptors() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
        ++count;
    }
    return count;
}

// Each entry under task is one thread, the main thread included.
int ServerProcess::threads() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        ++count;
    }
    return count;
}

// The name must already be lower case, because rawRequest stores its keys that way.
std::optional<std::string> HttpAnswer::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Sends the text unchanged, so tests can pass malformed requests. Also leaves SIGPIPE ignored for
// the whole calling process.
HttpAnswer rawRequest(int port, const std::string& request) {
    int fd = loopbackSocket(port);
    if (fd < 0) throw std::runtime_error("could not connect to 127.0.0.1:" + std::to_string(port));
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The server may answer and close before reading an oversized body.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Limits each silence to 30 seconds, not the whole exchange; whatever arrived before a
        // timeout is still parsed.
        if (::poll(&pfd, 1, 30000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    HttpAnswer answer;
    std::size_t headerEnd = raw.find("\r\n\r\n");
    // Without a complete header block the caller gets a default-constructed answer, not an
    // exception.
    if (headerEnd == std::string::npos) return answer;
    std::string head = raw.substr(0, headerEnd);
    answer.body = raw.substr(headerEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    std::size_t space = statusLine.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index 9
    // give 404.
    if (space != std::string::npos) answer.status = std::stoi(statusLine.substr(space + 1, 3));
    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        std::size_t next = head.find("\r\n", position);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(position, next - position);
        // Splitting at the first colon keeps later ones in the value, as in "localhost:8080".
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header overwrites the earlier value, so the last one remains.
            answer.headers[lower(line.substr(0, colon))] = value;
        }
        position = next + 2;
    }
    if (auto length = answer.header("content-length")) {
        // Trims surplus bytes but never pads: with a length of 7, 10 received bytes become 7 and 4
        // stay 4, so a truncated body remains visible.
        answer.body.resize(std::min(answer.body.size(), static_cast<std::size_t>(std::stoull(*length))));
    }
    return answer;
}

HttpAnswer httpGet(int port, const std::string& target, const std::map<std::string, std::string>& headers) {
    return rawRequest(port, withHost(port, "GET", target, headers, "", false));
}

HttpAnswer httpPost(int port, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
    return rawRequest(port, withHost(port, "POST", target, headers, body, true));
}

}  // namespace vesk::e2e

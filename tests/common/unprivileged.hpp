// Runs a check where file permissions bite even when the tests run as root.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace vesk::testing {

// Runs `body` where permissions are enforced: in this process for an
// ordinary user, in a child switched to "nobody" when running as root. The
// result is the text `body` returned ("exception: " + message when it threw).
inline std::string runUnprivileged(const std::function<std::string()>& body) {
    const auto guarded = [&body]() -> std::string {
        try {
            return body();
        } catch (const std::exception& failure) {
            return std::string("exception: ") + failure.what();
        }
    };
    if (::geteuid() != 0) return guarded();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        std::string text;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            text = "exception: cannot switch user";
        } else {
            text = guarded();
        }
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

}  // namespace vesk::testing

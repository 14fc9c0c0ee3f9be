/*
 * Moves termination signals out of handler context and starts registered hooks on threads. The
 * handler writes a byte to a process-wide pipe, a dispatcher thread polls that pipe, and its read
 * leads to requestShutdown. Installing and uninstalling happen under the object's mutex, while
 * joining is left to close().
 */
#include "vesk/http/shutdown_hooks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vesk/support/errors.hpp"

namespace vesk::http {

namespace {

// Position matters: previousActions[i] holds the action replaced for kSignals[i], so both arrays
// must keep the same length.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char kTerminate = 't';

// The signal handler writes to this pipe, so it lives for the whole
// process and is created once.
int signalPipe[2] = {-1, -1};
struct sigaction previousActions[3];

// Only write() is used because it may be called from a signal handler. The pipe does not block, so
// a full pipe drops the byte instead of hanging. errno is put back for the interrupted code.
void onTerminationSignal(int) {
    int saved = errno;
    char byte = kTerminate;
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void ensurePipe() {
    static std::once_flag once;
    // If pipe2 throws, the once_flag stays unset and the next call tries again.
    std::call_once(once, [] {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    });
}

void nameThisThread(const std::string& name) {
    // Linux keeps at most 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

ShutdownHooks::~ShutdownHooks() { close(); }

ShutdownHooks::HookId ShutdownHooks::add(std::string name, std::function<void()> body) {
    if (!body) throw support::MissingValue("body");
    std::lock_guard lock(mutex_);
    if (shuttingDown_) throw support::IllegalState("Shutdown in progress");
    HookId id = nextId_++;
    hooks_.emplace(id, Hook{std::move(name), std::move(body)});
    if (!installed_) installLocked();
    return id;
}

void ShutdownHooks::remove(HookId id) {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) throw support::IllegalState("Shutdown in progress");
    hooks_.erase(id);
    if (hooks_.empty() && installed_) uninstallLocked();
}

void ShutdownHooks::requestShutdown() {
    std::lock_guard lock(mutex_);
    // The flag is set under the mutex, so add and remove see it before they touch hooks_, and a
    // second request starts nothing.
    if (shuttingDown_.exchange(true)) return;
    if (installed_) uninstallLocked();
    for (auto& [id, hook] : hooks_) {
        // Name and body are copied, so the thread does not refer to the map.
        running_.emplace_back([name = hook.name, body = hook.body] {
            nameThisThread(name);
            try {
                body();
            } catch (...) {
                // A hook reports its own failures; the others still run.
            }
        });
    }
}

void ShutdownHooks::close() {
    std::vector<std::thread> running;
    std::vector<Dispatcher> retired;
    {
        std::lock_guard lock(mutex_);
        if (installed_) uninstallLocked();
        running.swap(running_);
        retired.swap(retired_);
    }
    // Joined without the lock, since a dispatcher may itself be waiting for it in requestShutdown.
    for (auto& dispatcher : retired) {
        if (dispatcher.thread.joinable()) dispatcher.thread.join();
        ::close(dispatcher.stopRead);
        ::close(dispatcher.stopWrite);
    }
    for (auto& thread : running) thread.join();
}

void ShutdownHooks::installLocked() {
    ensurePipe();
    char drained;
    // Bytes left from an earlier installation would otherwise trigger shutdown at once. The read
    // fails on an empty pipe and ends the loop.
    while (::read(signalPipe[0], &drained, 1) == 1) {
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previousActions[i]);
    installed_ = true;
    dispatcher_.stopRead = stop[0];
    dispatcher_.stopWrite = stop[1];
    dispatcher_.thread = std::thread([this, stopRead = stop[0]] { dispatch(stopRead); });
}

void ShutdownHooks::uninstallLocked() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previousActions[i], nullptr);
    installed_ = false;
    char quit = 'q';
    [[maybe_unused]] ssize_t ignored = ::write(dispatcher_.stopWrite, &quit, 1);
    // Not joined here: requestShutdown may be running on this very dispatcher thread, which cannot
    // join itself.
    retired_.push_back(std::move(dispatcher_));
    dispatcher_ = Dispatcher{};
}

void ShutdownHooks::dispatch(int stopRead) {
    nameThisThread("vesk-signals");
    for (;;) {
        struct pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stopRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // poll is not restarted by SA_RESTART, so an interrupted wait is simply repeated.
            if (errno == EINTR) continue;
            return;
        }
        // Stop is tested first and wins when both pipes are ready.
        if (fds[1].revents != 0) return;
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1) {
            requestShutdown();
            return;
        }
    }
}

}  // namespace vesk::http

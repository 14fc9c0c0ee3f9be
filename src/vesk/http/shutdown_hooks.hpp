// ShutdownHooks: threads that start when the process is asked to terminate
// (SIGINT, SIGTERM or SIGHUP). The signal handlers are installed while at
// least one hook is registered; a termination request then starts every
// registered hook on a thread of its own, and a second request falls to the
// default action so an unresponsive process can still be ended. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::http {

class ShutdownHooks {
public:
    using HookId = std::uint64_t;

    ShutdownHooks() = default;
    ShutdownHooks(const ShutdownHooks&) = delete;
    ShutdownHooks& operator=(const ShutdownHooks&) = delete;
    ~ShutdownHooks();

    // Registers `body` to run on a new thread named `name` at termination.
    // Throws IllegalState once shutdown is under way.
    HookId add(std::string name, std::function<void()> body);
    // Unregisters a hook; throws IllegalState "Shutdown in progress" once
    // shutdown is under way.
    void remove(HookId id);
    bool isShuttingDown() const { return shuttingDown_.load(); }

    // The same as a termination signal (used by tests and by the dispatcher).
    void requestShutdown();
    // Waits for the hooks started by a termination request, restores the
    // signal handlers and stops the dispatcher.
    void close();

private:
    struct Hook {
        std::string name;
        std::function<void()> body;
    };
    struct Dispatcher {
        std::thread thread;
        int stopRead = -1;
        int stopWrite = -1;
    };
    void installLocked();
    void uninstallLocked();
    void dispatch(int stopRead);

    mutable std::mutex mutex_;
    std::map<HookId, Hook> hooks_;
    HookId nextId_ = 1;
    std::atomic<bool> shuttingDown_{false};
    bool installed_ = false;
    Dispatcher dispatcher_;
    // Dispatchers told to stop, joined by close().
    std::vector<Dispatcher> retired_;
    std::vector<std::thread> running_;
};

}  // namespace vesk::http

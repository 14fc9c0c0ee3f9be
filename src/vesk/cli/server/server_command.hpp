// `vesk server` and `vesk server http`: start the loopback HTTP server,
// announce it, optionally run `sync` at once and then hourly, and serve
// until the process is asked to terminate. The collaborators are resolved
// only when used, so building the command (for its help) never creates the
// server. One object per run, used by the thread that runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/app/common/invocation.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/http/embedded_server.hpp"
#include "vesk/http/http_server_configuration.hpp"
#include "vesk/http/one_shot_latch.hpp"
#include "vesk/http/shutdown_hooks.hpp"
#include "vesk/http/task_scheduler.hpp"

namespace vesk::cli {

// `--port` and `--auto-sync`; `server` and its `http` subcommand each have one.
class HttpOptionsMixin {
public:
    void declare(CommandSpec& spec);
    std::int32_t port() const { return port_; }
    bool autoSync() const { return autoSync_; }

private:
    std::int32_t port_ = http::HttpServerConfiguration::kDefaultPort;
    bool autoSync_ = false;
};

class ServerCommand final : public CliCommand {
public:
    template <class T>
    using Lazy = std::function<T&()>;
    // What runs an argument vector: CommandRunner::run in the program.
    using Execute = std::function<int(const std::vector<std::string>&, app::Invocation&)>;

    static constexpr std::chrono::hours kAutoSyncInterval{1};

    ServerCommand(Lazy<http::HttpServerConfiguration> serverConfiguration, Lazy<http::EmbeddedServer> embeddedServer,
                  Lazy<http::TaskScheduler> taskScheduler, Execute execute,
                  Lazy<http::ShutdownHooks> shutdownHooks);

    void declare(CommandSpec& spec) override;
    int call() override;
    int http(const HttpOptionsMixin& options);

    // The whole life of the server; returns 0 after an orderly stop.
    int startHttp(const HttpOptionsMixin& options, CommandSpec& commandSpec);

    static void validatePort(std::int32_t port, const CommandSpec& commandSpec);
    // One automatic `sync` through the runner; logs its outcome, never throws.
    void runAutoSync();
    static void runAutoSync(const Execute& execute);
    // Whether the failure or any of its causes is the "address in use" error.
    static bool causedByBindException(const std::exception_ptr& failure);

private:
    void requireInjected() const;
    http::EmbeddedServer& configuredServer(std::int32_t port);
    void announceServer(http::EmbeddedServer& server, const CommandSpec& commandSpec);
    std::shared_ptr<http::TaskScheduler::Handle> scheduleAutoSync(bool autoSync);
    static void stopFromShutdownHook(http::EmbeddedServer& server, http::OneShotLatch& latch);
    void removeShutdownHook(http::ShutdownHooks::HookId hook);

    Lazy<http::HttpServerConfiguration> serverConfiguration_;
    Lazy<http::EmbeddedServer> embeddedServer_;
    Lazy<http::TaskScheduler> taskScheduler_;
    Execute execute_;
    Lazy<http::ShutdownHooks> shutdownHooks_;
    HttpOptionsMixin http_;
    HttpOptionsMixin httpSubcommand_;
};

}  // namespace vesk::cli

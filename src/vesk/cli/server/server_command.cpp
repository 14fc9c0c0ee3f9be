/*
 * Runs the HTTP server for the lifetime of one command. The options are settled and checked first,
 * then the configuration is filled, a shutdown hook registered, the server started and announced,
 * and the optional sync scheduled. After that the command's thread waits on a latch that the hook
 * thread releases once it has tried to stop the server. Normal and failing exits go through the
 * same cleanup, which has to cope with a start that got only part of the way.
 */
#include "vesk/cli/server/server_command.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/failure_chain.hpp"
#include "vesk/cli/parser/command_line.hpp"
#include "vesk/cli/vesk_command.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {

namespace {

// A function-local static, so the logger is built on first use and its initialization is
// thread-safe; the hook and scheduled runs log through it too.
const infra::Logger& serverCommandLog() {
    static const infra::Logger logger("ServerCommand");
    return logger;
}

constexpr const char* kShutdownThreadName = "vesk-http-shutdown";

// The parse level of `spec` in the current command line, if it was on the path.
const ParseResult::Level* levelOf(const CommandSpec& spec) {
    // Null means either that nothing was parsed or that `spec` was not part of the command line;
    // the caller treats both as "no option given here".
    const ParseResult* result = spec.parseResult();
    if (result == nullptr) return nullptr;
    for (const auto& level : result->levels) {
        if (level.command == &spec) return &level;
    }
    return nullptr;
}

}  // namespace

void HttpOptionsMixin::declare(CommandSpec& spec) {
    OptionSpec portOption =
        OptionSpec::value({"--port"}, "<n>", {"HTTP port, 1-65535 (default: ${DEFAULT-VALUE})."}, [this](const std::string& text) {
            std::int32_t value = 0;
            // Accepts the text only if all of it is one 32-bit number: `80a` and an empty text
            // fail here. `70000` passes and is refused later by `validatePort()`.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size()) {
                throw ConversionException("'" + text + "' is not an int");
            }
            port_ = value;
        });
    // Uses the same constant as the initializer of `port_`, so the help and the actual default
    // cannot drift apart.
    portOption.defaultValue = std::to_string(http::HttpServerConfiguration::kDefaultPort);
    spec.addOption(std::move(portOption));
    spec.addOption(OptionSpec::flag(
        {"--auto-sync"}, {"Sync on startup and hourly.", "Busy or overlapping runs are skipped; failures are logged."},
        autoSync_));
}

// Stores the providers without calling them; the first calls happen in `startHttp()`.
ServerCommand::ServerCommand(Lazy<http::HttpServerConfiguration> serverConfiguration,
                             Lazy<http::EmbeddedServer> embeddedServer, Lazy<http::TaskScheduler> taskScheduler,
                             Execute execute, Lazy<http::ShutdownHooks> shutdownHooks)
    : serverConfiguration_(std::move(serverConfiguration)),
      embeddedServer_(std::move(embeddedServer)),
      taskScheduler_(std::move(taskScheduler)),
      execute_(std::move(execute)),
      shutdownHooks_(std::move(shutdownHooks)) {}

void ServerCommand::declare(CommandSpec& spec) {
    spec.description({"Start the Vesk service in HTTP mode."});
    http_.declare(spec);
    auto httpSpec = std::make_unique<CommandSpec>("http");
    httpSpec->description({"Start the HTTP service."});
    httpSubcommand_.declare(*httpSpec);
    // The handler refers to this object and its `httpSubcommand_`, so the command must outlive the
    // spec's execution.
    httpSpec->execute([this] { return http(httpSubcommand_); });
    spec.addSubcommand(std::move(httpSpec));
}

int ServerCommand::call() { return startHttp(http_, spec()); }

int ServerCommand::http(const HttpOptionsMixin& options) { return startHttp(options, leafSpec()); }

int ServerCommand::startHttp(const HttpOptionsMixin& options, CommandSpec& commandSpec) {
    const ParseResult::Level* level = levelOf(commandSpec);
    // An option given at the executed level wins; otherwise `http_` supplies the value from
    // `server` or the default. So `server --port 9000 http` uses 9000, and `server --port 9000
    // http --port 9001` uses 9001. Testing for a match is necessary because `options.port()` alone
    // cannot tell a default from a typed value.
    const std::int32_t port = level != nullptr && level->hasMatchedOption("--port") ? options.port() : http_.port();
    const bool autoSync = level != nullptr && level->hasMatchedOption("--auto-sync") ? options.autoSync() : http_.autoSync();
    validatePort(port, commandSpec);
    requireInjected();

    http::EmbeddedServer& server = configuredServer(port);
    // Shared with the hook thread, which may still be inside release() when
    // this command has already moved on.
    auto latch = std::make_shared<http::OneShotLatch>();
    http::ShutdownHooks& hooks = shutdownHooks_();
    std::optional<http::ShutdownHooks::HookId> hook;
    std::shared_ptr<http::TaskScheduler::Handle> autoSyncTask;

    // Each step checks whether its part exists, since a failure may come before the hook, the
    // server or the task is there. The sync is cancelled first so that no new run is planned while
    // the server goes down, and `isRunning()` covers a server the hook has already stopped.
    auto cleanUp = [&] {
        if (autoSyncTask) autoSyncTask->cancel();
        if (hook) removeShutdownHook(*hook);
        if (server.isRunning()) server.stop();
        latch->release();
    };
    try {
        // Registered before the start, so a termination request that arrives during startup still
        // finds a hook. The latch is captured by value to share ownership, the server only by
        // reference.
        hook = hooks.add(kShutdownThreadName, [&server, latch] { stopFromShutdownHook(server, *latch); });
        try {
            server.start();
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            // Only an occupied port becomes the friendly message, with the original failure kept
            // as its cause; other start failures pass on unchanged to the outer handler, which
            // cleans up.
            if (!causedByBindException(failure)) throw;
            throw app::AppException(app::AppError::Code::OPERATION_FAILED,
                                    "HTTP port " + std::to_string(port) + " is already in use.",
                                    "Choose a different port with `--port <n>` and retry.", failure);
        }
        announceServer(server, commandSpec);
        autoSyncTask = scheduleAutoSync(autoSync);
        // Blocks this thread until the hook releases the latch. If the release came earlier,
        // during the first sync for instance, the one-shot latch is already open.
        latch->await();
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    return 0;
}

// Port 0, which would ask the system for a free port, is refused along with negative numbers and
// those above 65535.
void ServerCommand::validatePort(std::int32_t port, const CommandSpec& commandSpec) {
    if (port < 1 || port > 65535) throw ParameterException("`--port` must be between 1 and 65535.", &commandSpec);
}

// Tests whether the functions are set, without calling them, so a command built only for its help
// fails here before anything is created.
void ServerCommand::requireInjected() const {
    if (!serverConfiguration_ || !embeddedServer_ || !taskScheduler_ || !execute_ || !shutdownHooks_) {
        throw support::IllegalState("server commands must run via CommandRunner");
    }
}

// Host and port are set before the server is resolved, so that a server created by that call finds
// them in place. The fixed loopback address keeps the service unreachable from other machines.
http::EmbeddedServer& ServerCommand::configuredServer(std::int32_t port) {
    http::HttpServerConfiguration& configuration = serverConfiguration_();
    configuration.setHost("127.0.0.1");
    configuration.setPort(port);
    return embeddedServer_();
}

void ServerCommand::announceServer(http::EmbeddedServer& server, const CommandSpec& commandSpec) {
    serverCommandLog().info("HTTP server listening on {}", server.uri());
    app::Invocation& invocation = VeskCommand::invocation(&commandSpec);
    // Goes to the error stream, which leaves standard output free, and takes the port from the
    // running server.
    invocation.err().line("Vesk HTTP server listening on http://localhost:" + std::to_string(server.port()) + "/");
    invocation.err().flush();
}

std::shared_ptr<http::TaskScheduler::Handle> ServerCommand::scheduleAutoSync(bool autoSync) {
    if (!autoSync) return nullptr;
    // The first sync runs on this thread, after the server has started and before the command
    // begins to wait. The scheduled runs therefore begin with a full interval as their initial
    // delay.
    runAutoSync();
    // A run in progress outlives this command object, so the task holds
    // only the run function, whose runner the container keeps alive.
    return taskScheduler_().scheduleWithFixedDelay(kAutoSyncInterval, kAutoSyncInterval,
                                                   [execute = execute_] { runAutoSync(execute); });
}

void ServerCommand::runAutoSync() { runAutoSync(execute_); }

// Uses a captured invocation, so the output of `sync` does not mix with that of the server
// command. Nothing may escape: from the first run, an exception would reach `startHttp()` and take
// the server down.
void ServerCommand::runAutoSync(const Execute& execute) {
    try {
        std::unique_ptr<app::Invocation> invocation = app::Invocation::captured();
        int code = execute({"sync"}, *invocation);
        if (code == 0) {
            serverCommandLog().info("auto-sync finished");
        } else {
            serverCommandLog().warn("auto-sync skipped or failed with exit code {}", code);
        }
    } catch (...) {
        serverCommandLog().error(std::current_exception(), "auto-sync failed");
    }
}

// The release stands outside the `try`, because the command's thread would wait forever if a
// failed stop skipped it.
void ServerCommand::stopFromShutdownHook(http::EmbeddedServer& server, http::OneShotLatch& latch) {
    try {
        if (server.isRunning()) server.stop();
    } catch (...) {
        serverCommandLog().error(std::current_exception(), "HTTP server shutdown failed");
    }
    latch.release();
}

void ServerCommand::removeShutdownHook(http::ShutdownHooks::HookId hook) {
    try {
        shutdownHooks_().remove(hook);
    } catch (const support::IllegalState&) {
        // The process is already shutting down; the hook has run or is running.
    }
}

// Each link is rethrown because that is the only way to see the type behind an `exception_ptr`. A
// link of another type, or a `system_error` with another code, gives false and the search goes on;
// an empty chain gives false as well.
bool ServerCommand::causedByBindException(const std::exception_ptr& failure) {
    const std::vector<std::exception_ptr> chain = app::failureChain(failure);
    return std::any_of(chain.begin(), chain.end(), [](const std::exception_ptr& link) {
        try {
            std::rethrow_exception(link);
        } catch (const std::system_error& e) {
            return e.code() == std::errc::address_in_use;
        } catch (...) {
            return false;
        }
    });
}

}  // namespace vesk::cli

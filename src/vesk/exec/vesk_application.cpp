/*
 * Takes the process from argv to an exit code. main() prepares the arguments and the process-wide
 * settings, then calls run(), which configures logging, builds and starts a container, runs the
 * command, stops the container and closes the log last, so that disposers can still write to it.
 * Start and shutdown failures are reported through the invocation and become exit code 1, unless a
 * command had already failed with its own code. An exception that escapes the command is rethrown
 * after the cleanup and reported by main() on stderr.
 */
#include "vesk/exec/vesk_application.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/log_sink.hpp"
#include "vesk/exec/command_runner.hpp"
#include "vesk/exec/components.hpp"
#include "vesk/infra/extraction/converter_lifetime.hpp"
#include "vesk/infra/logging/app_log_sink.hpp"
#include "vesk/infra/logging/failure_trace.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/infra/runtime/windows_command_line.hpp"
#include "vesk/infra/runtime/windows_job.hpp"
#include "vesk/support/text.hpp"

namespace vesk::exec {

namespace {

const infra::Logger& applicationLog() {
    static const infra::Logger logger("VeskApplication");
    return logger;
}

// The services' records go to this process's log; it outlives every run.
const infra::AppLogSink& serviceLogSink() {
    // LogSink::install receives the address of this object; being static, it stays valid after
    // run() returns.
    static const infra::AppLogSink sink;
    return sink;
}

ComponentContainer::Settings containerSettings() {
    ComponentContainer::Settings settings;
    settings.environment = "cli";
    settings.httpServerHost = "127.0.0.1";
    settings.staticResourceLocation = "web";
    return settings;
}

}  // namespace

int VeskApplication::main(int argc, char** argv) {
    std::vector<std::string> received;
    for (int i = 1; i < argc; ++i) received.emplace_back(argv[i]);
    // Declared outside the try below because the handler reads args to decide whether to print the
    // trace.
    std::vector<std::string> args = infra::WindowsCommandLine::arguments(received);
    // The index, logs, lock, backups and every folder and file this process
    // and its converters create hold or reveal the user's documents: private
    // to the user whatever the login's umask. (Windows has no umask: files
    // take the access rules of the user's own folders.)
#ifndef _WIN32
    ::umask(077);
#endif
    try {
        infra::WindowsJob::installForCurrentProcess();
        // An interrupted command takes its converters and their files with it.
        infra::ConverterLifetime::installSignalHandling();
        return run(args);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        std::string text = "INTERNAL_ERROR: " + failureMessage(failure, "Vesk could not complete the command.");
        std::fprintf(stderr, "%s\nRun again with --verbose for diagnostic details.\n", text.c_str());
        if (verboseRequested(args)) std::fprintf(stderr, "%s\n", infra::FailureTrace::describe(failure).c_str());
        std::fflush(stderr);
        return 1;
    }
}

int VeskApplication::run(const std::vector<std::string>& args) {
    std::unique_ptr<app::Invocation> invocation = app::Invocation::cli(isInteractive());
    return run(args, *invocation, registerComponents);
}

int VeskApplication::run(const std::vector<std::string>& args, app::Invocation& invocation,
                         const ComponentSetup& setup) {
    infra::Logging::configure();
    app::LogSink::install(&serviceLogSink());
    std::unique_ptr<ComponentContainer> container;
    CommandRunner* runner = nullptr;
    try {
        container = std::make_unique<ComponentContainer>(containerSettings());
        setup(*container);
        container->start();
        // Fetched inside the try: creating the runner also creates its dependencies, and a factory
        // that throws counts as a failed start.
        runner = &container->get<CommandRunner>();
    } catch (...) {
        int code = reportInternalFailure(invocation, args, "Vesk could not start.",
                                         "Check the installation and workspace permissions, then retry.",
                                         std::current_exception());
        // Destroying the container stops whatever had already been created and drops its failures.
        // The log is closed only after that.
        container.reset();
        infra::Logging::close();
        return code;
    }

    int code = 0;
    try {
        code = runner->run(args, invocation);
    } catch (...) {
        // Saved before the inner try and rethrown after the cleanup, so a failure in stop() cannot
        // take its place.
        std::exception_ptr first = std::current_exception();
        try {
            container->stop();
        } catch (...) {
            // The first failure is the one to report.
        }
        infra::Logging::close();
        std::rethrow_exception(first);
    }

    try {
        container->stop();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        applicationLog().error(failure, "Vesk shutdown failed");
        // A command's own nonzero code wins: 0 becomes 1, while 2 stays 2 and the shutdown failure
        // is only logged.
        if (code == 0) {
            code = reportInternalFailure(invocation, args, "Vesk could not shut down cleanly.",
                                         "Retry the command in a new Vesk process.", failure);
        }
    }
    infra::Logging::close();
    return code;
}

bool VeskApplication::verboseRequested(const std::vector<std::string>& args) {
    const char* preset = std::getenv("VESK_VERBOSE");
    // Only the exact value "1" counts; "true" falls through to the arguments.
    if (preset != nullptr && std::string_view(preset) == "1") return true;
    for (const auto& arg : args) {
        // Words after "--" are not options: {"--", "-v"} gives false and {"-v", "--"} gives true.
        // Only whole words match, so "-xv" is passed over.
        if (arg == "--") return false;
        if (arg == "-v" || arg == "--verbose") return true;
    }
    return false;
}

int VeskApplication::reportInternalFailure(app::Invocation& invocation, const std::vector<std::string>& args,
                                           std::string_view message, std::string_view remediation,
                                           const std::exception_ptr& failure) {
    app::AppError error(app::AppError::Code::INTERNAL_ERROR, failureMessage(failure, message),
                        std::string(remediation));
    invocation.recordError(error);
    invocation.err().line(std::string(app::AppError::codeName(error.code)) + ": " + error.message);
    invocation.err().line(remediation);
    if (verboseRequested(args)) invocation.err().line(infra::FailureTrace::describe(failure));
    invocation.err().flush();
    // The text is passed as the argument for "{}", so braces inside it are not taken for
    // placeholders.
    applicationLog().error(failure, "{}", message);
    return 1;
}

std::string VeskApplication::failureMessage(const std::exception_ptr& failure, std::string_view fallback) {
    std::optional<std::string> message = failure ? app::exceptionMessage(failure) : std::nullopt;
    // With the fallback "Vesk could not start." and the message "disk full" the result is "Vesk
    // could not start. disk full". A null failure, a missing message or a blank one leaves the
    // fallback alone.
    if (!message || support::isBlank(*message)) return std::string(fallback);
    return std::string(fallback) + " " + *message;
}

bool VeskApplication::isInteractive() {
#ifdef _WIN32
    // _isatty answers a terminal with some nonzero value, whereas POSIX isatty returns exactly 1,
    // hence the different comparisons in the two branches.
    return _isatty(_fileno(stdin)) != 0 && _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace vesk::exec

/*
 * Carries one command from its argument list to an exit code. CommandRunner::run builds the
 * command tree and parses; executeParsedCommand answers help and version, or selects a workspace,
 * points the log at it and calls the leaf command. Failures end in one of two handlers: usage
 * errors print the usage help, the rest become an AppError that is recorded on the invocation,
 * printed and logged. The order is fixed: the log file comes from the selected workspace, so
 * selection precedes logging, and logging precedes the command.
 */
#include "vesk/exec/command_runner.hpp"

#include <cstdint>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "vesk/infra/logging/failure_trace.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/app/common/library_failure.hpp"
#include "vesk/support/shared_library.hpp"
#include "vesk/support/text.hpp"

namespace vesk::exec {

namespace {

// Built on the first call; the language makes that initialisation happen once even when several
// threads arrive together.
const infra::Logger& runnerLog() {
    static const infra::Logger logger("CommandRunner");
    return logger;
}

// Throws before the member reference is bound, so the other methods need no null check.
app::ActiveWorkspace& requireActiveWorkspace(app::ActiveWorkspace* activeWorkspace) {
    if (activeWorkspace == nullptr) throw support::MissingValue("activeWorkspace");
    return *activeWorkspace;
}

// Eight hex digits that tell one run's log lines from another's. They need no
// cryptographic generator, whose first use costs about a millisecond.
std::string runIdentifier() {
    std::random_device source;
    // Padding keeps the width fixed: 48879 becomes 0000beef.
    return fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
}

constexpr const char* kInternalFallback = "Vesk could not complete the command.";
constexpr const char* kInternalRemediation =
    "Fix the reported problem, or run again with --verbose for diagnostic details.";

}  // namespace

// Keeps only a reference to the workspace object, which must therefore outlive the runner; the
// command table is owned.
CommandRunner::CommandRunner(app::ActiveWorkspace* activeWorkspace, cli::CommandTable commands)
    : activeWorkspace_(requireActiveWorkspace(activeWorkspace)),
      commands_(std::move(commands)) {}

int CommandRunner::run(const std::vector<std::string>& arguments, app::Invocation& invocation) {
    // Both are declared outside the try so that the handlers can still use them. Either may be
    // null there if building it failed. The tree is declared last and so destroyed first, before
    // the root it was built from.
    std::unique_ptr<cli::VeskCommand> root;
    std::unique_ptr<cli::CommandSpec> tree;
    try {
        root = std::make_unique<cli::VeskCommand>(invocation);
        tree = cli::buildCommandTree(*root, commands_);
        cli::CommandLine parser(*tree);
        // A pointer, because the result is obtained inside the inner try but used after it.
        const cli::ParseResult* parsed = nullptr;
        try {
            parsed = &parser.parse(arguments);
        } catch (const cli::ParameterException& failure) {
            return handleParameterFailure(failure, tree.get(), invocation, configureAnsi(invocation, root.get()));
        }
        return executeParsedCommand(*parsed, *root, invocation);
    } catch (...) {
        return handleExecutionFailure(std::current_exception(), root.get(), tree.get(), invocation);
    }
}

int CommandRunner::executeParsedCommand(const cli::ParseResult& parsed, cli::VeskCommand& root,
                                        app::Invocation& invocation) {
    const cli::CommandSpec* rootSpec = parsed.levels.front().command;
    std::exception_ptr failure;
    try {
        cli::ColorScheme colors = configureAnsi(invocation, &root);
        // Help and version return before any workspace is selected, so they neither need one nor
        // change the log configuration.
        if (parsed.isVersionHelpRequested()) {
            for (const auto& line : cli::VeskCommand::BuildInfoVersionProvider().getVersion()) invocation.out().line(line);
            invocation.out().flush();
            return 0;
        }
        if (cli::CommandSpec* helpCommand = parsed.usageHelpCommand()) {
            invocation.out() << cli::usageHelp(*helpCommand, colors);
            invocation.out().flush();
            return 0;
        }

        // Init takes its own way of selecting, which ignores a requested workspace name; the user
        // is warned and the command goes on.
        if (isInitCommand(parsed)) {
            if (root.workspaceGiven()) {
                invocation.err().line(
                    "The `--workspace` option has no effect on `vesk init` (a directory-local workspace is always "
                    "created). Continuing without it.");
                invocation.err().flush();
            }
            activeWorkspace_.selectWorkspaceForInit();
        } else {
            activeWorkspace_.selectWorkspace(root.requestedWorkspaceName());
        }
        app::WorkspaceSelection selection = activeWorkspace_.requireSelectedWorkspace();
        infra::Logging::configure(selection.logFile());

        // Starts from the values already in force, so that a run started inside another context
        // keeps its other keys and replaces only these three.
        infra::LogContext::Values context = infra::LogContext::current();
        context["run"] = runIdentifier();
        context["ws"] = selection.workspaceName();
        context["cmd"] = commandName(parsed);
        {
            infra::LogContext installed(std::move(context));
            try {
                runnerLog().info("command started");
                const auto& execute = parsed.leaf().execute();
                // An empty function would otherwise throw bad_function_call; this error names the
                // command instead and ends as INTERNAL_ERROR with exit code 1.
                if (!execute) throw support::IllegalState("command has nothing to run: " + parsed.leaf().qualifiedName());
                int code = execute();
                invocation.finishProgress();
                // May print and record an error, but the command's own exit code is still what is
                // returned.
                recordMissingError(code, invocation);
                runnerLog().info("command finished with exit code {}", code);
                return code;
            } catch (...) {
                // Reported inside the context, so the failure's log record
                // names its run, workspace and command like the others.
                return handleExecutionFailure(std::current_exception(), &root, rootSpec, invocation);
            }
        }
    } catch (...) {
        // Reached by failures outside the command's log context, such as workspace selection or
        // log configuration.
        failure = std::current_exception();
    }
    return handleExecutionFailure(failure, &root, rootSpec, invocation);
}

// Sorts the failure by rethrowing it twice: first to single out usage errors, then to map
// everything else to an AppError. root and rootSpec may be null when the failure came before they
// were built.
int CommandRunner::handleExecutionFailure(const std::exception_ptr& failure, const cli::VeskCommand* root,
                                          const cli::CommandSpec* rootSpec, app::Invocation& invocation) {
    invocation.finishProgress();
    try {
        std::rethrow_exception(failure);
    } catch (const cli::ParameterException& usageFailure) {
        return handleParameterFailure(usageFailure, rootSpec, invocation, configureAnsi(invocation, root));
    } catch (...) {
    }

    std::optional<app::AppError> error;
    try {
        std::rethrow_exception(failure);
    } catch (const app::AppException& appFailure) {
        error = appFailure.error();
    } catch (const support::SharedLibraryUnavailable& missing) {
        // A system library loaded on first use is missing: the user can install it.
        error = app::libraryUnavailableError(missing);
    } catch (...) {
        // Any other exception keeps its own message if it has one that is not blank.
        error = app::AppError(app::AppError::Code::INTERNAL_ERROR, messageOrFallback(failure, kInternalFallback),
                              kInternalRemediation);
    }
    recordAndRender(*error, invocation);
    if (root != nullptr && root->verbose()) invocation.err().line(infra::FailureTrace::describe(failure));
    // Flushes again because the verbose trace is written after recordAndRender has already
    // flushed.
    invocation.err().flush();
    runnerLog().error(failure, "command failed with {}", app::AppError::codeName(error->code));
    // An INVALID_REQUEST raised by a command thus exits with 2, like a parse failure.
    return error->code == app::AppError::Code::INVALID_REQUEST ? 2 : 1;
}

int CommandRunner::handleParameterFailure(const cli::ParameterException& failure, const cli::CommandSpec* rootSpec,
                                          app::Invocation& invocation, const cli::ColorScheme& colors) {
    invocation.finishProgress();
    std::string message = support::isBlank(std::string_view(failure.what())) ? "Invalid command arguments."
                                                                               : std::string(failure.what());
    invocation.recordError(app::AppError(app::AppError::Code::INVALID_REQUEST, message));
    invocation.err().line(colors.error("INVALID_REQUEST: " + message));
    // Prefers the help of the command that rejected the arguments and falls back to the root; with
    // neither, only the message is printed.
    const cli::CommandSpec* command = failure.command() != nullptr ? failure.command() : rootSpec;
    if (command != nullptr) invocation.err() << cli::usageHelp(*command, colors);
    invocation.err().flush();
    return 2;
}

// Colour needs both the invocation's consent and a root without its no-colour option; a null root
// means plain text.
cli::ColorScheme CommandRunner::configureAnsi(const app::Invocation& invocation, const cli::VeskCommand* root) {
    return cli::ColorScheme{invocation.ansi() && root != nullptr && !root->noColor()};
}

std::string CommandRunner::commandName(const cli::ParseResult& parsed) {
    std::string name;
    for (const auto& level : parsed.levels) name += (name.empty() ? "" : " ") + level.command->name();
    return name.empty() ? "vesk" : name;
}

// Level 0 is the root, so only a direct subcommand counts; the size test keeps a bare root call
// from reading past the end.
bool CommandRunner::isInitCommand(const cli::ParseResult& parsed) {
    return parsed.levels.size() > 1 && parsed.levels[1].command->name() == "init";
}

std::string CommandRunner::messageOrFallback(const std::exception_ptr& failure, std::string_view fallback) {
    std::optional<std::string> message = app::exceptionMessage(failure);
    if (!message || support::isBlank(*message)) return std::string(fallback);
    return *message;
}

// Prints the code name and message on one line, then any remediation that is not blank on the
// next, for example INTERNAL_ERROR: Vesk could not complete the command.
void CommandRunner::recordAndRender(const app::AppError& error, app::Invocation& invocation) {
    invocation.recordError(error);
    invocation.err().line(std::string(app::AppError::codeName(error.code)) + ": " + error.message);
    if (error.remediation && !support::isBlank(*error.remediation)) invocation.err().line(*error.remediation);
    invocation.err().flush();
}

// Fills in a generic error only for a code other than 0 and 3 when the command left neither a
// result nor an error, so details already given are not overwritten.
void CommandRunner::recordMissingError(int code, app::Invocation& invocation) {
    if (code == 0 || code == 3 || invocation.result() || invocation.error()) return;
    recordAndRender(app::AppError(app::AppError::Code::INTERNAL_ERROR, "Command failed without structured error details.",
                                  "Run again with --verbose for diagnostic details."),
                    invocation);
}

}  // namespace vesk::exec

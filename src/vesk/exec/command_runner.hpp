// CommandRunner: the one execution path of every command (command line, HTTP
// run endpoint, automatic sync): builds the tree, parses, answers help and
// version, selects the workspace, attaches the log, runs the command inside a
// log context and turns every failure into one AppError and an exit code.
// Holds no state between runs, so any number of runs may use it at once.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/invocation.hpp"
#include "vesk/cli/command_tree.hpp"
#include "vesk/cli/parser/command_line.hpp"
#include "vesk/cli/parser/usage_help.hpp"
#include "vesk/cli/vesk_command.hpp"

namespace vesk::exec {

class CommandRunner {
public:
    // `activeWorkspace` is required (missing value "activeWorkspace").
    // `commands` is the program's table (exec/command_table.hpp) or a test's own.
    CommandRunner(app::ActiveWorkspace* activeWorkspace, cli::CommandTable commands);
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // `arguments` without the program name. Returns the exit code: 0 success,
    // 1 failure, 2 invalid request, or what the command returned.
    int run(const std::vector<std::string>& arguments, app::Invocation& invocation);

    // Root name first, then each command on the parsed path: "vesk search".
    static std::string commandName(const cli::ParseResult& parsed);
    static bool isInitCommand(const cli::ParseResult& parsed);
    static std::string messageOrFallback(const std::exception_ptr& failure, std::string_view fallback);
    static void recordAndRender(const app::AppError& error, app::Invocation& invocation);
    static void recordMissingError(int code, app::Invocation& invocation);

private:
    int executeParsedCommand(const cli::ParseResult& parsed, cli::VeskCommand& root, app::Invocation& invocation);
    int handleExecutionFailure(const std::exception_ptr& failure, const cli::VeskCommand* root,
                               const cli::CommandSpec* rootSpec, app::Invocation& invocation);
    int handleParameterFailure(const cli::ParameterException& failure, const cli::CommandSpec* rootSpec,
                               app::Invocation& invocation, const cli::ColorScheme& colors);
    static cli::ColorScheme configureAnsi(const app::Invocation& invocation, const cli::VeskCommand* root);

    app::ActiveWorkspace& activeWorkspace_;
    cli::CommandTable commands_;
};

}  // namespace vesk::exec

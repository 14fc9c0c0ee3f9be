/*
 * Links a command object to its model and, through it, to the parse result and the run. `attach`
 * must come before `spec`, and parsing before `leafSpec`; otherwise both throw IllegalState.
 */
#include "vesk/cli/common/cli_command.hpp"

#include "vesk/cli/parser/command_line.hpp"
#include "vesk/cli/vesk_command.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {

ProgressListener CliCommand::progress(app::Invocation& invocation) {
    return [&invocation](const app::ProgressEvent& event) { invocation.progress(event); };
}

CommandSpec& CliCommand::spec() const {
    if (spec_ == nullptr) throw support::IllegalState("not under VeskCommand tree - run via CommandRunner");
    return *spec_;
}

CommandSpec& CliCommand::leafSpec() const {
    const ParseResult* result = spec().parseResult();
    if (result == nullptr || result->levels.empty()) throw support::IllegalState("command line has not been parsed");
    return result->leaf();
}

// Passes `spec_` unchecked, so an object never attached hands over null here.
app::Invocation& CliCommand::invocation() const { return VeskCommand::invocation(spec_); }

int SubcommandRequiredCommand::call() { throw ParameterException("Missing required subcommand.", &spec()); }

}  // namespace vesk::cli

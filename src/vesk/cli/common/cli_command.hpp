// Bases of the command objects: CliCommand, which every command but the root
// derives from, and SubcommandRequiredCommand, the base of the groups that do
// nothing without a subcommand. A command object is made for one run and
// used by the thread that runs it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vesk/app/common/invocation.hpp"
#include "vesk/app/common/progress_event.hpp"
#include "vesk/cli/parser/command_model.hpp"

namespace vesk::cli {

using ProgressListener = std::function<void(const app::ProgressEvent&)>;

class CliCommand : public CommandObject {
public:
    CliCommand() = default;
    CliCommand(const CliCommand&) = delete;
    CliCommand& operator=(const CliCommand&) = delete;

    // Declares the command's help lines, options, parameters and operation
    // subcommands on its model. Runs once, when the parser first needs the command.
    virtual void declare(CommandSpec& spec) { (void)spec; }
    // Runs the command; the result is the exit code.
    virtual int call() = 0;
    // The synopsis label of the subcommand; absent for the parser's default.
    virtual std::optional<std::string> synopsisSubcommandLabel() const { return std::nullopt; }

    // A listener that hands every event unchanged to the invocation's progress line.
    static ProgressListener progress(app::Invocation& invocation);

    // The model under which this object was registered.
    CommandSpec& spec() const;
    void attach(CommandSpec& spec) { spec_ = &spec; }
    // The model of the command actually invoked: for an operation subcommand of
    // a group this is the subcommand, not the group.
    CommandSpec& leafSpec() const;

protected:
    // The run's invocation, found through the root of the tree.
    app::Invocation& invocation() const;

private:
    CommandSpec* spec_ = nullptr;
};

class SubcommandRequiredCommand : public CliCommand {
public:
    // Refuses with the usage failure "Missing required subcommand.".
    int call() override;
    std::optional<std::string> synopsisSubcommandLabel() const override { return "COMMAND"; }
};

}  // namespace vesk::cli

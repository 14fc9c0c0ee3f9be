// Parses an argument vector against a command tree: subcommand words and
// aliases, options of every level (inherited ones after any subcommand word),
// "--opt=value", clustered short flags, "--" ending the options, no
// abbreviation of long names and no response files. One parser per run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/cli/parser/command_model.hpp"

namespace vesk::cli {

struct ParseResult {
    struct Level {
        CommandSpec* command = nullptr;
        std::vector<std::pair<const OptionSpec*, int>> matched;  // in first-match order, with counts
        std::vector<std::string> positionals;

        int matchCount(const OptionSpec* option) const;
        // Whether an option answering to `name` (any of its names) was given here.
        bool hasMatchedOption(std::string_view name) const;
    };

    std::vector<Level> levels;  // the root first, the command that runs last

    CommandSpec& leaf() const { return *levels.back().command; }
    bool isUsageHelpRequested() const { return usageHelpCommand() != nullptr; }
    // The first command on the path at which a usage-help option was given.
    CommandSpec* usageHelpCommand() const;
    bool isVersionHelpRequested() const;
    // Number of (level, name) pairs for which an option with that name was given.
    int countMatchedOptions(const std::vector<std::string>& names) const;
};

class CommandLine {
public:
    explicit CommandLine(CommandSpec& root);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    ~CommandLine();

    // Fills the command objects through the option and parameter setters and
    // returns the parsed path, which the root also keeps as its latest result.
    // Command-line errors throw ParameterException naming the command at which
    // parsing failed; failures of setters other than ConversionException pass
    // through unchanged.
    const ParseResult& parse(const std::vector<std::string>& arguments);

    CommandSpec& root() { return root_; }

private:
    CommandSpec& root_;
    ParseResult result_;
};

}  // namespace vesk::cli

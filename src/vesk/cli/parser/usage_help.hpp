// Usage help text of one command: the synopsis, its description, its
// parameters and options (inherited ones included) and its subcommands, with
// optional ANSI colour. Pure functions over a command model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/cli/parser/command_model.hpp"

namespace vesk::cli {

// Which ANSI styles the help, the version text and usage errors use. With
// `ansi` false every style returns its text unchanged.
struct ColorScheme {
    bool ansi = false;

    std::string command(std::string_view text) const;    // bold
    std::string option(std::string_view text) const;     // yellow
    std::string parameter(std::string_view text) const;  // italic
    std::string error(std::string_view text) const;      // bold red
};

inline constexpr std::size_t kUsageWidth = 80;

// The whole usage help of `command`, every line ended by "\n".
std::string usageHelp(const CommandSpec& command, const ColorScheme& colors, std::size_t width = kUsageWidth);

// An option's help line with ${DEFAULT-VALUE} and ${COMPLETION-CANDIDATES} filled in.
std::string expandHelpVariables(std::string_view line, const OptionSpec& option);

}  // namespace vesk::cli

// WindowsCommandLine: on Windows, recovers arguments holding characters
// outside ASCII from the process's wide-character command line; elsewhere it
// returns its input. Never fails. Called once, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::infra::WindowsCommandLine {

std::vector<std::string> arguments(const std::vector<std::string>& args);

// The wide vector (program path first, converted to UTF-8) without its first
// element when it has exactly one element more than `args` and agrees with it
// on every pure-ASCII argument; otherwise `args`.
std::vector<std::string> reconcile(const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& wide);

bool isAscii(const std::string& text);

// The one command-line string that Windows splits back into exactly `args`
// (CommandLineToArgvW rules): arguments with blanks, tabs or quotes, and
// empty ones, are quoted; backslashes are doubled only before a quote.
std::string join(const std::vector<std::string>& args);

}  // namespace vesk::infra::WindowsCommandLine

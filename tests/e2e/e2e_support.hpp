// Runs the built vesk binary for end-to-end tests: a fresh temporary HOME
// with its own XDG configuration, state and data homes, a working directory,
// extra environment, and the exit code and both output streams captured.
// Each E2eHome belongs to one test; runVesk may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::e2e {

struct RunResult {
    int exitCode = -1;  // 128 + signal number when the process was killed by a signal
    std::string out;
    std::string err;
    long peakMemoryKb = 0;  // the child's maximum resident set size
};

// A temporary directory holding home/, config/, state/ and data/, removed
// with everything in it when the object goes away.
class E2eHome {
public:
    E2eHome();
    ~E2eHome();
    E2eHome(const E2eHome&) = delete;
    E2eHome& operator=(const E2eHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path stateHome() const { return root_ / "state"; }
    std::filesystem::path dataHome() const { return root_ / "data"; }
    // HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_DATA_HOME.
    std::map<std::string, std::string> environment() const;

private:
    std::filesystem::path root_;
};

struct RunOptions {
    // Defaults to the home directory.
    std::optional<std::filesystem::path> workingDirectory{};
    // Set (a value) or removed (nullopt) on top of the home's variables.
    std::map<std::string, std::optional<std::string>> environment{};
    // Written to standard input, which is then closed (never a terminal).
    std::string input{};
    // Another build of the program to run (a test-only variant); defaults to veskBinary().
    std::optional<std::filesystem::path> binary{};
    // Standard output is a pseudo-terminal (raw mode, so bytes arrive as written).
    bool stdoutTerminal = false;
    // The child's limit on open descriptors, when set.
    std::optional<unsigned long> openFileLimit{};
    // Told the child's process id once it runs (to signal it, say); called on the calling thread.
    std::function<void(int pid)> started{};
    // Told each piece of standard error as it arrives; called on the calling thread.
    std::function<void(std::string_view piece)> errorOutput{};
};

// What a child run of the program starts with, all built before fork so that
// only async-signal-safe calls follow it: the program (`options.binary` or
// veskBinary()), its arguments, this process's environment minus every
// VESK_*, XDG_*, NO_COLOR and HOME variable plus the home's plus `options`,
// and the working directory (the home directory by default).
class ChildLaunch {
public:
    ChildLaunch(const E2eHome& home, const std::vector<std::string>& args, const RunOptions& options);
    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;

    const char* program() const { return argvText_.front().c_str(); }
    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }
    const char* directory() const { return directory_.c_str(); }

private:
    std::vector<std::string> argvText_;
    std::vector<std::string> envText_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    std::string directory_;
};

// The path of the built binary under test.
std::filesystem::path veskBinary();

// Runs vesk with `args`. The child's environment is this process's minus
// every VESK_*, XDG_* and NO_COLOR variable, plus the home's, plus `options`.
RunResult runVesk(const E2eHome& home, const std::vector<std::string>& args, const RunOptions& options = {});

// Every regular file below `directory`, relative to it, sorted.
std::vector<std::string> listFiles(const std::filesystem::path& directory);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content);

}  // namespace vesk::e2e

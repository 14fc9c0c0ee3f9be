/*
 * Starts a child process in an isolated environment, feeds its standard input and collects both
 * output streams, its exit code and its peak memory. The launch data is assembled before fork, the
 * child then only rewires descriptors and calls execve, and the parent writes the input, drains
 * the output until both streams end, and reaps the child last. The temporary home supplies the
 * HOME and XDG variables that replace the caller's own, and removes its directory tree on
 * destruction. Small file helpers for the tests complete it.
 */
#include "e2e/e2e_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vesk::e2e {

namespace fs = std::filesystem;

namespace {

// rfind with position 0 is a prefix test: XDG_CACHE_HOME is held back from the child, PATH is
// passed on.
bool isolatedVariable(const std::string& name) {
    return name.rfind("VESK_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "NO_COLOR" || name == "HOME";
}

// Resetting to -1 makes a second call harmless, so a pipe end can be closed early and again by the
// Pipe destructor.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // With O_CLOEXEC the child keeps only the dup2 copies, which lose the flag. Without it, a
        // run started from another thread could inherit a write end and delay this run's end of
        // file.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeQuietly(read);
        closeQuietly(write);
    }
};

}  // namespace

E2eHome::E2eHome() {
    // mkdtemp overwrites the X characters in place, so the pattern must be a mutable string;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vesk-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    for (const auto& dir : {home(), configHome(), stateHome(), dataHome()}) fs::create_directories(dir);
}

E2eHome::~E2eHome() {
    std::error_code ignored;
    // Tests may leave read-only or foreign-owned entries; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // The permissions are added before the iterator advances, because advancing is what opens
        // this entry if it is a directory.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
}

std::map<std::string, std::string> E2eHome::environment() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", configHome().string()},
            {"XDG_STATE_HOME", stateHome().string()},
            {"XDG_DATA_HOME", dataHome().string()}};
}

fs::path veskBinary() { return fs::path(VESK_BINARY); }

ChildLaunch::ChildLaunch(const E2eHome& home, const std::vector<std::string>& args, const RunOptions& options)
    : directory_(options.workingDirectory.value_or(home.home()).string()) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        std::string name = text.substr(0, equals);
        if (!isolatedVariable(name)) environment[name] = text.substr(equals + 1);
    }
    // Later layers win: the inherited variables, then the home's, then the options. An option of
    // nullopt can therefore remove even HOME.
    for (const auto& [name, value] : home.environment()) environment[name] = value;
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    argvText_.push_back(options.binary.value_or(veskBinary()).string());
    argvText_.insert(argvText_.end(), args.begin(), args.end());
    // Pointers are taken only once the vector of strings is complete; a later push_back could
    // reallocate it and leave them dangling. The same holds for envText_ below.
    for (auto& text : argvText_) argv_.push_back(text.data());
    argv_.push_back(nullptr);
    for (const auto& [name, value] : environment) envText_.push_back(name + "=" + value);
    for (auto& text : envText_) envp_.push_back(text.data());
    envp_.push_back(nullptr);
}

RunResult runVesk(const E2eHome& home, const std::vector<std::string>& args, const RunOptions& options) {
    ChildLaunch launch(home, args, options);

    Pipe in;
    Pipe out;
    Pipe err;
    int terminal = -1;  // the master side, read in place of the output pipe
    int terminalChild = -1;
    if (options.stdoutTerminal) {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
        terminalChild = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminalChild < 0) throw std::system_error(errno, std::generic_category(), "open pty");
        // Outside raw mode the terminal would turn each "\n" written by the child into "\r\n".
        struct termios raw {};
        ::tcgetattr(terminalChild, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(terminalChild, TCSANOW, &raw);
    }
    struct rlimit limit {};
    if (options.openFileLimit) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Only the soft limit changes; the hard limit stays as getrlimit reported it. The child
        // applies the prepared value after fork.
        limit.rlim_cur = *options.openFileLimit;
    }
    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        const int stdoutTarget = terminalChild >= 0 ? terminalChild : out.write;
        // A failed step leaves through _exit with 127, which skips the exit handlers and stream
        // buffers copied from the parent. A failed execve ends the same way.
        if (::dup2(in.read, STDIN_FILENO) < 0 || ::dup2(stdoutTarget, STDOUT_FILENO) < 0 ||
            ::dup2(err.write, STDERR_FILENO) < 0 || ::chdir(launch.directory()) != 0) {
            ::_exit(127);
        }
        if (options.openFileLimit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        ::execve(launch.program(), launch.argv(), launch.envp());
        ::_exit(127);
    }
    // The parent must drop its copies of the child's ends: an open write end here would keep the
    // reads below from ever seeing end of file.
    closeQuietly(in.read);
    closeQuietly(out.write);
    closeQuietly(err.write);
    closeQuietly(terminalChild);
    // The child has not been reaped yet, so its id cannot have been reused. Input and output wait
    // until this callback returns.
    if (options.started) options.started(static_cast<int>(pid));
    if (terminal >= 0) {
        closeQuietly(out.read);
        out.read = terminal;  // closed with the pipe; EIO once the child is gone ends it
    }

    // A child that does not read its input must not block us: ignore SIGPIPE
    // for the write and stop writing on EPIPE.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::size_t written = 0;
    while (written < options.input.size()) {
        ssize_t n = ::write(in.write, options.input.data() + written, options.input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    closeQuietly(in.write);
    ::sigaction(SIGPIPE, &previous, nullptr);

    RunResult result;
    // Both streams are polled together, so a child that fills one pipe is not stuck while we wait
    // on the other.
    struct pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (int i = 0; i < 2; ++i) {
            // revents may hold POLLHUP without POLLIN, as poll reports hang-ups unasked; the read
            // then yields the end or the error.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                if (i == 1 && options.errorOutput) {
                    options.errorOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
                }
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream is no longer watched. The
                // Pipe still owns the real descriptor and closes it.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would combine all children waited
    // for.
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
    }
    result.peakMemoryKb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A run ended by SIGKILL, signal 9, gives 137.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

std::vector<std::string> listFiles(const fs::path& directory) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(directory, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error)) files.push_back(fs::relative(it->path(), directory).generic_string());
    }
    // Directory iteration has no specified order, so sorting is what makes lists comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Could not read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not write " + file.string());
    out << content;
}

}  // namespace vesk::e2e

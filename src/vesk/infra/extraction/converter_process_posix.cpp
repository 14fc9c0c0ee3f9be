// POSIX converters: fork and exec into a process group of their own.
#ifndef _WIN32

#include "vesk/infra/extraction/converter_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "vesk/infra/extraction/converter_lifetime.hpp"
#include "vesk/support/errors.hpp"

extern char** environ;

namespace vesk::infra {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// A started converter: its pid is also its process group, and a pidfd (when
// the kernel has them) wakes the wait the moment it exits.
class SpawnedProcess {
public:
    explicit SpawnedProcess(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~SpawnedProcess() {
        if (!reaped_) {
            killGroup(SIGKILL);
            reap();
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // True once the child has exited (it stays a zombie, so its pid and group
    // id cannot be reused before reap()).
    bool waitExited(std::chrono::milliseconds timeout) {
        const Clock::time_point deadline = Clock::now() + timeout;
        std::chrono::milliseconds step(1);
        while (true) {
            if (exited()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (pidfd_ >= 0) {
                pollfd entry{pidfd_, POLLIN, 0};
                const int wait = static_cast<int>(std::min<long long>(left.count(), 60'000));
                if (::poll(&entry, 1, wait) < 0 && errno != EINTR) pidfd_ = -1;
            } else {
                std::this_thread::sleep_for(std::min(step, left));
                step = std::min(step * 2, std::chrono::milliseconds(50));
            }
        }
    }

    // Ends every process of the converter's group, the converter included.
    void killGroup(int signal) { ::kill(-pid_, signal); }

    // Collects the exit status; a signal as 128 plus its number.
    int reap() {
        ConverterLifetime::forget(pid_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    bool exited() {
        siginfo_t info{};
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        return info.si_pid == pid_;
    }

    pid_t pid_;
    int pidfd_ = -1;
    bool reaped_ = false;
};

class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct StartFailure {
    int error;
};

// Between fork and exec only async-signal-safe calls: the parent has threads.
[[noreturn]] void runConverter(pid_t parent, int failureWrite, int out, int err, const char* directory,
                               char* const* argv, rlim_t memoryLimit) {
    auto fail = [failureWrite](int error) {
        StartFailure failure{error};
        [[maybe_unused]] ssize_t ignored = ::write(failureWrite, &failure, sizeof failure);
        ::_exit(127);
    };
    ::setpgid(0, 0);
#ifdef __linux__
    // Killed outright, the program takes its converter with it. The request
    // comes too late if the program died after the fork: then stop here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) fail(errno);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > memoryLimit) limit.rlim_max = memoryLimit;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) fail(errno);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        fail(errno);
    }
    if (directory != nullptr && ::chdir(directory) != 0) fail(errno);
    // Nothing of the program but the three standard streams reaches a converter.
    bool marked = false;
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    marked = ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
    if (!marked) {
        for (int fd = STDERR_FILENO + 1; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(argv[0], argv, environ);
    fail(errno);
    ::_exit(127);
}

pid_t spawn(const std::vector<std::string>& command, const std::optional<fs::path>& workingDirectory,
            const fs::path& stdoutFile, const fs::path& stderrFile, std::uint64_t memoryLimit) {
    if (command.empty()) throw support::InvalidArgument("A managed extraction command needs an executable");
    OpenFile out(::open(stdoutFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    OpenFile err(::open(stderrFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (out.get() < 0 || err.get() < 0) {
        throw support::IoError("Could not open the capture files: " + errnoText(errno));
    }
    int failurePipe[2];
    if (::pipe2(failurePipe, O_CLOEXEC) != 0) throw support::IoError("pipe failed: " + errnoText(errno));
    OpenFile failureRead(failurePipe[0]);
    std::optional<OpenFile> failureWrite(std::in_place, failurePipe[1]);

    // Everything the child needs is built before the fork: it may not allocate.
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string directory = workingDirectory ? workingDirectory->string() : std::string();
    const char* directoryText = workingDirectory ? directory.c_str() : nullptr;
    const pid_t parent = ::getpid();

    const pid_t pid = ConverterLifetime::startConverter([&]() -> pid_t {
        // No handler of the program may run in the child before exec resets them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const pid_t child = ::fork();
        if (child == 0) {
            runConverter(parent, failurePipe[1], out.get(), err.get(), directoryText, argv.data(),
                         static_cast<rlim_t>(memoryLimit));
        }
        const int forkError = errno;
        // Set from both sides, so the group exists before anyone signals it.
        if (child > 0) ::setpgid(child, child);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (child < 0) throw support::IoError("Cannot run program \"" + command.front() + "\": " + errnoText(forkError));
        return child;
    });
    failureWrite.reset();
    StartFailure failure{};
    ssize_t count;
    while ((count = ::read(failureRead.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (count > 0) {
        ConverterLifetime::forget(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw support::IoError("Cannot run program \"" + command.front() + "\": " + errnoText(failure.error));
    }
    return pid;
}

class PosixConverterProcess final : public ConverterProcess {
public:
    explicit PosixConverterProcess(pid_t pid) : process_(pid), pid_(pid) {}

    long pid() const override { return static_cast<long>(pid_); }

protected:
    bool waitExited(std::chrono::milliseconds timeout) override { return process_.waitExited(timeout); }
    void requestStop() override { process_.killGroup(SIGTERM); }
    std::int32_t finish() override {
        process_.killGroup(SIGKILL);
        return process_.reap();
    }

private:
    SpawnedProcess process_;
    pid_t pid_;
};

}  // namespace

std::unique_ptr<ConverterProcess> ConverterProcess::start(const Launch& launch) {
    return std::make_unique<PosixConverterProcess>(
        spawn(launch.command, launch.workingDirectory, launch.stdoutFile, launch.stderrFile, launch.memoryLimit));
}

}  // namespace vesk::infra

#endif  // _WIN32

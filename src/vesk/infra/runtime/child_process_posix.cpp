// POSIX children: fork and exec from one long-lived spawner thread, because
// Linux's parent-death signal fires when the *thread* that forked ends, and
// the callers may be short-lived executor threads.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <pthread.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "vesk/infra/runtime/child_process.hpp"
#include "vesk/support/errors.hpp"

extern char** environ;

namespace vesk::infra {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::pair<Fd, Fd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw support::IoError(std::string("pipe failed: ") + std::strerror(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

// Runs jobs on one thread that lives as long as the process; it is never
// joined, so it is created on the heap and left for the exit to end.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    template <class F>
    auto call(F job) -> decltype(job()) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] {
#ifdef __linux__
            pthread_setname_np(pthread_self(), "vesk-spawner");
#endif
            run();
        }).detach();
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

enum class ChildStage : int { CHDIR = 1, EXEC = 2, PARENT_GONE = 3 };
struct ChildFailure {
    int stage;
    int error;
};

// Only async-signal-safe calls from here on: the child of a threaded parent.
[[noreturn]] void runChild(pid_t parent, int inRead, int outWrite, int failureWrite, const char* directory,
                           char* const* argv, char* const* envp, int maxFd) {
    auto fail = [failureWrite](ChildStage stage, int error) {
        ChildFailure failure{static_cast<int>(stage), error};
        ssize_t ignored = ::write(failureWrite, &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    };
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request above took effect.
    if (::getppid() != parent) fail(ChildStage::PARENT_GONE, 0);
#else
    (void)parent;
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);  // ignored signals survive exec otherwise

    // Move both ends above 2 first, so the dup2 calls below never clobber one another.
    int in = ::fcntl(inRead, F_DUPFD, 3);
    int out = ::fcntl(outWrite, F_DUPFD, 3);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        fail(ChildStage::EXEC, errno);
    }
    if (::chdir(directory) != 0) fail(ChildStage::CHDIR, errno);
    bool marked = false;
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    marked = ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
    if (!marked) {
        for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(argv[0], argv, envp);
    fail(ChildStage::EXEC, errno);
    ::_exit(127);
}

#ifdef __linux__
// The inodes of the sockets listening on 127.0.0.1:port (or every address),
// from the kernel's table; absent when the table cannot be read.
std::optional<std::set<std::string>> listeningInodes(int port) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return std::nullopt;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::set<std::string> inodes;
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const bool loopbackOrAny = local.rfind("0100007F:", 0) == 0 || local.rfind("00000000:", 0) == 0;
        if (state == "0A" && loopbackOrAny && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// `pid` and every process below it, read from the kernel's process table.
std::vector<std::string> selfAndDescendants(pid_t pid) {
    std::map<std::string, std::vector<std::string>> children;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        try {  // a process may end while it is read
            std::ifstream stat(it->path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        children[parent].push_back(name);
    }
    std::vector<std::string> found = {std::to_string(pid)};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const std::string& child : children[found[i]]) found.push_back(child);
    }
    return found;
}

// Whether the child or one of its descendants (a launcher may start the
// real server below it) holds a socket listening on the port.
bool ownsListeningSocket(pid_t pid, int port) {
    std::optional<std::set<std::string>> inodes;
    try {
        inodes = listeningInodes(port);
    } catch (const std::exception&) {
        return true;  // no way to tell
    }
    if (!inodes) return true;  // no way to tell
    for (const std::string& process : selfAndDescendants(pid)) {
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + process + "/fd", error), end; !error && it != end;
             it.increment(error)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
            if (!linkError && target.rfind("socket:[", 0) == 0 && inodes->count(target.substr(8, target.size() - 9))) {
                return true;
            }
        }
    }
    return false;
}
#endif

class PosixChildProcess final : public ChildProcess {
public:
    PosixChildProcess(pid_t pid, Fd input, Fd output, Fd wakeRead, Fd wakeWrite)
        : pid_(pid),
          input_(std::move(input)),
          output_(std::move(output)),
          wakeRead_(std::move(wakeRead)),
          wakeWrite_(std::move(wakeWrite)) {}

    ~PosixChildProcess() override {
        std::lock_guard lock(mutex_);
        if (!exited_) {
            // Never leave a running child or a zombie behind.
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            exited_ = true;
        }
    }

    long pid() const override { return pid_; }

    bool isAlive() override {
        std::lock_guard lock(mutex_);
        return aliveLocked();
    }

    bool waitFor(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!isAlive()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool listensOn(int port) override {
#ifdef __linux__
        return ownsListeningSocket(pid_, port);
#else
        (void)port;
        return true;
#endif
    }

    void requestTermination() override { signal(SIGTERM); }
    void kill() override { signal(SIGKILL); }

    std::size_t readOutput(char* buffer, std::size_t size) override {
        for (;;) {
            pollfd fds[2] = {{output_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            if (fds[1].revents != 0) return 0;
            ssize_t count = ::read(output_.get(), buffer, size);
            if (count < 0 && errno == EINTR) continue;
            return count > 0 ? static_cast<std::size_t>(count) : 0;
        }
    }

    void closeOutput() override {
        const char byte = 1;
        ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
        (void)ignored;
    }

private:
    bool aliveLocked() {
        if (exited_) return false;
        int status = 0;
        pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_ || (result < 0 && errno == ECHILD)) exited_ = true;
        return !exited_;
    }

    void signal(int sig) {
        std::lock_guard lock(mutex_);
        // While unreaped the pid cannot belong to anyone else.
        if (aliveLocked()) ::kill(pid_, sig);
    }

    const pid_t pid_;
    std::mutex mutex_;
    bool exited_ = false;
    Fd input_;  // kept open and never written, so the child never sees end of input
    Fd output_;
    Fd wakeRead_;
    Fd wakeWrite_;
};

std::string describeFailure(const ChildFailure& failure) {
    switch (static_cast<ChildStage>(failure.stage)) {
        case ChildStage::CHDIR:
            return std::string("cannot enter the working directory: ") + std::strerror(failure.error);
        case ChildStage::PARENT_GONE:
            return "the program ended while the child started";
        case ChildStage::EXEC:
            break;
    }
    return std::strerror(failure.error);
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& commandLine,
                                                  const std::filesystem::path& workingDirectory,
                                                  const std::map<std::string, std::string>& environment) {
    if (commandLine.empty()) throw support::InvalidArgument("Command line must not be empty");
    std::vector<std::string> args = commandLine;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string directory = workingDirectory.string();
    // Built before the fork: the child may not allocate.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (!environment.count(std::string(variable.substr(0, variable.find('='))))) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    rlimit limit{};
    int maxFd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576) {
        maxFd = static_cast<int>(limit.rlim_cur);
    }

    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [failureRead, failureWrite] = makePipe();
    auto [wakeRead, wakeWrite] = makePipe();
    const pid_t parent = ::getpid();
    // Plain copies: lambdas may not capture structured bindings in every compiler we build with.
    const int childIn = inRead.get();
    const int childOut = outWrite.get();
    const int childFailure = failureWrite.get();
    const pid_t pid = Spawner::instance().call([&]() -> pid_t {
        pid_t child = ::fork();
        if (child == 0) {
            runChild(parent, childIn, childOut, childFailure, directory.c_str(), argv.data(), envp.data(), maxFd);
        }
        return child < 0 ? -errno : child;
    });
    if (pid < 0) throw support::IoError("Cannot start " + commandLine.front() + ": " + std::strerror(-pid));
    inRead.reset();
    outWrite.reset();
    failureWrite.reset();

    ChildFailure failure{};
    ssize_t count;
    while ((count = ::read(failureRead.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (count > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw support::IoError("Cannot start " + commandLine.front() + ": " + describeFailure(failure));
    }
    return std::make_shared<PosixChildProcess>(pid, std::move(inWrite), std::move(outRead), std::move(wakeRead),
                                               std::move(wakeWrite));
}

bool canBindLoopbackPort(int port) {
    if (port < 1 || port > 65535) return false;
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    // Without SO_REUSEADDR a port that merely has closed connections lingering
    // in TIME_WAIT looks taken, and a burst of short runs would use up the
    // whole range for a minute; the servers themselves bind with it. A port
    // with a live listener still fails the bind.
    const int reuse = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(socket.get(), 50) == 0;
}

}  // namespace vesk::infra

#endif  // !_WIN32

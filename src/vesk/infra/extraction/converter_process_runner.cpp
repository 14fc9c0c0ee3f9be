#include "vesk/infra/extraction/converter_process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/extraction/converter_lifetime.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

extern char** environ;

namespace vesk::infra {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using app::AppError;
using app::AppException;

namespace {

const Logger& logger() {
    static const Logger instance("vesk.infra.extraction.ManagedContentExtractor");
    return instance;
}

[[noreturn]] void failWith(std::string message, std::exception_ptr cause = nullptr) {
    if (cause) throw AppException(AppError::Code::OPERATION_FAILED, std::move(message), kRetryExtraction, cause);
    throw AppException(AppError::Code::OPERATION_FAILED, std::move(message), kRetryExtraction);
}

std::string randomPart() { return support::Hashing::hex(support::randomBytes(8)); }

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

std::string readProcessOutputText(const fs::path& file, const std::string& label) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw support::IoError("cannot open " + file.string());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw support::IoError("cannot read " + file.string());
        if (!support::isValidUtf8(text)) throw support::IoError("Input is not valid UTF-8");
        return text;
    } catch (const std::exception&) {
        failWith("Could not read " + label + ".", std::current_exception());
    }
}

fs::path makePrivateFolder() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) throw support::IoError("No temporary directory: " + error.message());
    return ConverterLifetime::makeScratchFolder(base);
}

}  // namespace

ScratchFolders::~ScratchFolders() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::error_code ignored;
    if (spare_) fs::remove_all(*spare_, ignored);
}

void ScratchFolders::startWorker() {
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

fs::path ScratchFolders::take() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        wantSpare_ = true;
        startWorker();
        if (spare_) {
            fs::path folder = std::move(*spare_);
            spare_.reset();
            changed_.notify_all();
            return folder;
        }
    }
    changed_.notify_all();
    return makePrivateFolder();
}

void ScratchFolders::remove(fs::path folder) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.push_back(std::move(folder));
        startWorker();
    }
    changed_.notify_all();
}

void ScratchFolders::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return pending_.empty() && !busy_; });
}

void ScratchFolders::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        changed_.wait(guard, [this] { return stopping_ || !pending_.empty() || (wantSpare_ && !spare_); });
        if (!stopping_ && wantSpare_ && !spare_) {
            guard.unlock();
            std::optional<fs::path> made;
            try {
                made = makePrivateFolder();
            } catch (const std::exception&) {
                // take() makes its own folder and reports the failure there.
            }
            guard.lock();
            if (made) {
                spare_ = std::move(made);
            } else {
                wantSpare_ = false;
            }
            continue;
        }
        if (pending_.empty()) return;  // stopping, and nothing is left
        const fs::path folder = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        guard.unlock();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        guard.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

ExtractionScratch::ExtractionScratch(ScratchFolders* folders)
    : directory_(folders != nullptr ? folders->take() : makePrivateFolder()), remover_(folders) {}

ExtractionScratch::~ExtractionScratch() {
    if (remover_ != nullptr) {
        try {
            remover_->remove(directory_);
            return;
        } catch (const std::exception&) {
            // No helper thread to be had: remove it here.
        }
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

fs::path ExtractionScratch::createTemporaryFile(std::string_view suffix) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path file = directory_ / ("vesk-extract-" + randomPart() + std::string(suffix));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return file;
        }
        if (errno != EEXIST) throw support::IoError("Could not create " + file.string() + ": " + errnoText(errno));
    }
    throw support::IoError("Could not find a free temporary name in " + directory_.string());
}

fs::path ExtractionScratch::createTemporaryOutputPath(std::string_view suffix) const {
    const fs::path file = createTemporaryFile(suffix);
    std::error_code error;
    fs::remove(file, error);
    if (error) throw support::IoError("Could not delete " + file.string() + ": " + error.message());
    return file;
}

std::string ConverterProcessRunner::truncate(std::string_view text) {
    if (support::utf16Length(text) <= 500) return std::string(text);
    return support::utf16Prefix(text, 500) + "...";
}

std::string ConverterProcessRunner::firstNonBlank(std::string_view first, std::string_view second) {
    std::string stripped = support::strip(first);
    if (!stripped.empty()) return stripped;
    return support::strip(second);
}

std::string ConverterProcessRunner::executeExternalProcess(const std::vector<std::string>& command,
                                                           const std::optional<fs::path>& workingDirectory) const {
    return executeExternalProcess(command, workingDirectory, nullptr);
}

std::string ConverterProcessRunner::executeExternalProcess(const std::vector<std::string>& command,
                                                           const std::optional<fs::path>& workingDirectory,
                                                           const ExtractionScratch* given) const {
    std::optional<ExtractionScratch> own;
    const ExtractionScratch* scratch = given;
    fs::path stdoutFile;
    fs::path stderrFile;
    // Capture files in a caller's folder are removed here; the folder is the caller's.
    struct Captures {
        const fs::path& out;
        const fs::path& err;
        ~Captures() {
            std::error_code ignored;
            if (!out.empty()) fs::remove(out, ignored);
            if (!err.empty()) fs::remove(err, ignored);
        }
    } captures{stdoutFile, stderrFile};
    try {
        if (scratch == nullptr) scratch = &own.emplace(remover_.get());
        stdoutFile = scratch->createTemporaryFile(".stdout");
        stderrFile = scratch->createTemporaryFile(".stderr");
    } catch (const std::exception&) {
        failWith("Could not create an extraction temporary file.", std::current_exception());
    }

    std::optional<SpawnedProcess> process;
    try {
        process.emplace(spawn(command, workingDirectory, stdoutFile, stderrFile, timing_.memoryLimit));
    } catch (const support::InvalidArgument&) {
        throw;
    } catch (const std::exception&) {
        failWith("Managed extraction command could not start.", std::current_exception());
    }

    if (!process->waitExited(timing_.processTimeout)) {
        process->killGroup(SIGTERM);
        process->waitExited(timing_.stopGrace);
        // Whatever is left of the group, the tool's own children included, ends now.
        process->killGroup(SIGKILL);
        process->reap();
        failWith("Managed extraction command timed out.");
    }
    // Helpers the tool left running in its group must not outlive the call.
    process->killGroup(SIGKILL);
    const int exitCode = process->reap();

    const std::string output = readProcessOutputText(stdoutFile, "managed extraction stdout");
    const std::string error = readProcessOutputText(stderrFile, "managed extraction stderr");
    if (exitCode == 0) {
        if (support::isBlank(output) && !support::isBlank(error)) {
            logger().warn("Managed extraction command produced no stdout: {}", truncate(support::strip(error)));
        }
        return output;
    }
    const std::string detail = firstNonBlank(error, output);
    std::string message = "Managed extraction command exited with code " + std::to_string(exitCode);
    message += detail.empty() ? std::string(".") : ": " + truncate(detail);
    throw AppException(AppError::Code::OPERATION_FAILED, message, std::nullopt);
}

}  // namespace vesk::infra

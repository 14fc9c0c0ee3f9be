#include "vesk/infra/extraction/converter_lifetime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The kernel's start time of a process (clock ticks since boot): with the pid
// it names one process for good, as pids are reused. Absent where there is
// no process table to read.
std::optional<std::string> startTimeOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The state is the third field of the line, the start time the 22nd.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
}

const std::string& ownPrefix() {
    static const std::string prefix = [] {
        const std::string pid = std::to_string(::getpid());
        return "vesk-extract-" + pid + "-" + startTimeOf(pid).value_or("0") + "-";
    }();
    return prefix;
}

// Whether the process that made a folder has ended. Anything uncertain
// counts as still running.
bool ownerGone(const std::string& pid, const std::string& startTime) {
    errno = 0;
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) return true;
    if (startTime == "0") return false;
    const std::optional<std::string> current = startTimeOf(pid);
    return current && *current != startTime;  // the pid now belongs to another process
}

struct State {
    std::mutex mutex;
    std::set<pid_t> groups;
    std::set<fs::path> bases;
    bool ending = false;
    std::once_flag swept;
    bool wanted = false;
    int signalPipe[2] = {-1, -1};
};

// Never destroyed: the signal thread may use it while the program exits.
State& state() {
    static State* instance = new State();
    return *instance;
}

// A thread that would start or look after a converter once the program is
// ending waits here for the end instead.
[[noreturn]] void awaitTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void onTerminationSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t ignored = ::write(state().signalPipe[1], &byte, 1);
    errno = saved;
}

bool leaderExited(pid_t group) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == group;
}

[[noreturn]] void endEverything(int signal) {
    State& s = state();
    std::set<pid_t> groups;
    std::set<fs::path> bases;
    {
        std::lock_guard lock(s.mutex);
        s.ending = true;
        groups = s.groups;
        bases = s.bases;
    }
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    // Their files are removed only once they can no longer write them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (pid_t group : groups) {
        while (!leaderExited(group) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (const fs::path& base : bases) {
        std::error_code error;
        for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename().string().rfind(ownPrefix(), 0) != 0) continue;
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}


// Armed when the first converter or scratch folder is about to exist, so a
// command that starts none pays for no thread. The caller holds the mutex.
void armSignalHandling(State& s) {
    if (!s.wanted || s.signalPipe[0] >= 0) return;
    if (::pipe2(s.signalPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    std::thread([read = s.signalPipe[0]] {
        unsigned char byte = 0;
        for (;;) {
            const ssize_t count = ::read(read, &byte, 1);
            if (count == 1) endEverything(byte);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // A second signal while the first is handled ends the program at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : kTerminationSignals) {
        struct sigaction current {};
        // A signal the program was started to ignore (nohup) stays ignored, and
        // one that a command handles itself (the server's stop) stays its own.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void ConverterLifetime::installSignalHandling() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.wanted = true;
}

pid_t ConverterLifetime::startConverter(const std::function<pid_t()>& start) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.ending) {
        lock.unlock();
        awaitTheEnd();
    }
    armSignalHandling(s);
    const pid_t pid = start();
    s.groups.insert(pid);
    return pid;
}

void ConverterLifetime::forget(pid_t group) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.ending) {
        // The converter was ended by the signal: its failure is not to be reported.
        lock.unlock();
        awaitTheEnd();
    }
    s.groups.erase(group);
}

fs::path ConverterLifetime::makeScratchFolder(const fs::path& base) {
    State& s = state();
    std::call_once(s.swept, [&base] { removeAbandonedFolders(base); });
    std::unique_lock lock(s.mutex);
    if (s.ending) {
        lock.unlock();
        awaitTheEnd();
    }
    armSignalHandling(s);
    s.bases.insert(base);
    // mkdtemp makes the folder with mode 0700 under a name nobody held.
    std::string pattern = (base / (ownPrefix() + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw support::IoError("Could not create " + pattern + ": " + std::strerror(errno));
    }
    return pattern;
}

void ConverterLifetime::removeAbandonedFolders(const fs::path& base) {
    static const std::regex name("vesk-extract-([0-9]{1,10})-([0-9]{1,20})-[A-Za-z0-9]{6}");
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        std::smatch match;
        if (!std::regex_match(file, match, name) || file.rfind(ownPrefix(), 0) == 0) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        try {
            if (!ownerGone(match[1].str(), match[2].str())) continue;
        } catch (const std::exception&) {
            continue;  // a pid out of range names no process of ours
        }
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace vesk::infra

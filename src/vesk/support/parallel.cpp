#include "vesk/support/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#elif defined(__linux__)
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#endif

namespace vesk::support {

namespace {
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();
}  // namespace

// One loop: threads claim indices from `next` one at a time, so a slow call
// never holds back a range of indices behind it.
struct WorkerPool::Loop {
    Loop(std::size_t count, std::function<void(std::size_t)> body, std::size_t number)
        : n(count), fn(std::move(body)), generation(number) {}

    const std::size_t n;
    const std::function<void(std::size_t)> fn;
    const std::size_t generation;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> lowestFailure{kNoFailure};
    std::mutex failureMutex;
    std::exception_ptr failure;  // of lowestFailure, under failureMutex
    std::size_t active = 0;      // threads inside work(), under the pool mutex

    bool claimedAll() const { return next.load() >= n; }
};

std::optional<std::size_t> cpuQuotaCount(std::string_view cpuMax) {
    const auto number = [](std::string_view text) -> std::optional<unsigned long long> {
        unsigned long long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
    const std::size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned long long> quota = number(cpuMax.substr(0, space));
    const std::optional<unsigned long long> period = number(cpuMax.substr(space + 1));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

#ifdef __linux__
namespace {

// The least quota on the way from this process's cgroup up to the root: a
// container's limit sits on the cgroup it was given, which may be above ours.
std::optional<std::size_t> cgroupCpuQuota() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::string cgroup;
    while (std::getline(self, line)) {
        if (line.rfind("0::/", 0) == 0) cgroup = line.substr(4);
    }
    if (!self.eof()) return std::nullopt;
    const std::filesystem::path root = "/sys/fs/cgroup";
    std::optional<std::size_t> least;
    std::filesystem::path folder = cgroup.empty() ? root : (root / cgroup).lexically_normal();
    while (true) {
        std::ifstream file(folder / "cpu.max");
        std::string text;
        if (file && std::getline(file, text)) {
            if (const std::optional<std::size_t> quota = cpuQuotaCount(text)) {
                least = std::min(least.value_or(*quota), *quota);
            }
        }
        if (folder == root || folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return least;
}

}  // namespace
#endif

std::size_t availableCpuCount() {
    const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // The mask covers one processor group; a process spread over several has
    // a mask of 0 and is left to the machine's count.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
    }
#elif defined(__linux__)
    // A kernel built for more processors than cpu_set_t holds refuses the
    // small set: grow it until the mask fits.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read) {
            const std::size_t allowed = count > 0 ? static_cast<std::size_t>(count) : machine;
            // Read once: a quota is set when the container starts.
            static const std::optional<std::size_t> quota = cgroupCpuQuota();
            return std::max<std::size_t>(std::min(allowed, quota.value_or(allowed)), 1);
        }
        if (errno != EINVAL) break;
    }
#endif
    return machine;
}

std::size_t usefulThreadCount(std::size_t limit) {
    return std::clamp<std::size_t>(availableCpuCount(), 1, std::max<std::size_t>(limit, 1));
}

void parallelFor(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn) {
    if (threads <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    WorkerPool pool(std::min(threads, n) - 1);
    pool.run(n, fn);
}

WorkerPool::WorkerPool(std::size_t threads) {
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { workerMain(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::unique_lock lock(mutex_);
        if (loop_ != nullptr) {
            try {
                finishWait(lock);
            } catch (...) {
                // Nobody is left to receive the failure of an abandoned loop.
            }
            if (!lock.owns_lock()) lock.lock();  // finishWait lets go of it
        }
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void WorkerPool::begin(std::size_t n, std::function<void(std::size_t)> fn) {
    auto loop = std::make_unique<Loop>(n, std::move(fn), ++generation_);
    if (workers_.empty()) {
        work(*loop);
        std::lock_guard lock(mutex_);
        loop_ = loop.release();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        loop_ = loop.release();
    }
    wake_.notify_all();
}

void WorkerPool::wait() {
    std::unique_lock lock(mutex_);
    finishWait(lock);
}

void WorkerPool::run(std::size_t n, std::function<void(std::size_t)> fn) {
    begin(n, std::move(fn));
    Loop* loop;
    {
        std::lock_guard lock(mutex_);
        loop = loop_;
        ++loop->active;
    }
    work(*loop);
    std::unique_lock lock(mutex_);
    --loop->active;
    finishWait(lock);
}

void WorkerPool::finishWait(std::unique_lock<std::mutex>& lock) {
    if (loop_ == nullptr) return;
    finished_.wait(lock, [this] { return loop_->claimedAll() && loop_->active == 0; });
    std::unique_ptr<Loop> loop(std::exchange(loop_, nullptr));
    lock.unlock();
    // Every thread that took part has left work(), so nothing else touches the loop.
    if (loop->failure) std::rethrow_exception(loop->failure);
}

void WorkerPool::workerMain() {
    std::size_t served = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || (loop_ != nullptr && loop_->generation != served); });
        if (stopping_) return;
        Loop& loop = *loop_;
        served = loop.generation;
        ++loop.active;
        lock.unlock();
        work(loop);
        lock.lock();
        if (--loop.active == 0 && loop.claimedAll()) finished_.notify_all();
    }
}

void WorkerPool::work(Loop& loop) {
    while (true) {
        const std::size_t i = loop.next.fetch_add(1);
        if (i >= loop.n) return;
        // A later index cannot change which failure is reported.
        if (i > loop.lowestFailure.load()) continue;
        try {
            loop.fn(i);
        } catch (...) {
            std::lock_guard guard(loop.failureMutex);
            if (i < loop.lowestFailure.load()) {
                loop.lowestFailure.store(i);
                loop.failure = std::current_exception();
            }
        }
    }
}

}  // namespace vesk::support

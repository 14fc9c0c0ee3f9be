// Parallel loops over index ranges: fn(i) for every i in [0, n) on a few
// threads, with the failure of the lowest failing index reported, so a loop
// fails exactly as the same loop run in order would. WorkerPool keeps its
// threads for many loops and can run one in the background while the caller
// works on something else. The loop body must be safe to call from several
// threads at once; a WorkerPool itself is driven by one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::support {

// The processors this process may run on: its affinity mask (which `taskset`,
// cpusets and container runtimes narrow), not every processor of the machine
// as hardware_concurrency() counts them, and on Linux no more than a cgroup
// v2 CPU quota (`docker --cpus`) grants. At least 1.
std::size_t availableCpuCount();

// The processors a cgroup v2 "cpu.max" text ("<quota> <period>" in
// microseconds) grants, rounded up; none for "max" or text it cannot read.
std::optional<std::size_t> cpuQuotaCount(std::string_view cpuMax);

// The number of threads worth using for CPU-bound loops in this process,
// at most `limit` and at least 1.
std::size_t usefulThreadCount(std::size_t limit);

// Runs fn(i) for every i in [0, n) on up to `threads` threads (the calling
// thread included) and returns when all have finished. When calls fail,
// rethrows the failure of the lowest such i; indices above a known failure may
// be skipped, indices below it never are.
void parallelFor(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn);

class WorkerPool {
public:
    // Starts `threads` worker threads (none when 0: every loop then runs on the caller).
    explicit WorkerPool(std::size_t threads);
    // Waits for a loop in flight (dropping its failure), then stops the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threadCount() const { return workers_.size(); }

    // Begins fn(i) for every i in [0, n) on the workers and returns at once.
    // One loop at a time: call wait() before beginning the next. Without
    // workers the loop runs here, before begin returns. A worker starts an
    // index only when free, so with n at most threadCount() every index gets
    // a worker of its own: the form for a helper that serves a queue of its
    // owner's until told to stop.
    void begin(std::size_t n, std::function<void(std::size_t)> fn);
    // Waits until the loop begun last has finished; rethrows the failure of its
    // lowest failing index, as parallelFor does.
    void wait();
    // begin, the calling thread helping, then wait.
    void run(std::size_t n, std::function<void(std::size_t)> fn);

private:
    struct Loop;
    void workerMain();
    // Claims and runs indices of the current loop until none are left.
    void work(Loop& loop);
    void finishWait(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;      // workers: a new loop or stop
    std::condition_variable finished_;  // the driver: the loop is done
    Loop* loop_ = nullptr;
    std::size_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vesk::support

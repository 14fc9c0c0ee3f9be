#include "vesk/support/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace vesk::support {
namespace {

struct Failure : std::runtime_error {
    explicit Failure(std::size_t i) : std::runtime_error("failed at " + std::to_string(i)), index(i) {}
    std::size_t index;
};

// Runs a loop of `n` that fails at every index in `failing` and returns the
// index of the failure reported (or n when none).
std::size_t reportedFailure(const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& loop,
                            std::size_t n, const std::set<std::size_t>& failing) {
    try {
        loop(n, [&](std::size_t i) {
            if (failing.count(i) > 0) throw Failure(i);
        });
    } catch (const Failure& failure) {
        return failure.index;
    }
    return n;
}

TEST(ParallelTest, CallsEveryIndexOnceWhateverTheThreadCount) {
    for (std::size_t threads : {0, 1, 2, 7}) {
        for (std::size_t n : {0, 1, 5, 1000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, n = " + std::to_string(n));
            std::vector<std::atomic<int>> calls(n);
            parallelFor(n, threads, [&](std::size_t i) { ++calls[i]; });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
        }
    }
}

TEST(ParallelTest, ReportsTheFailureOfTheLowestFailingIndex) {
    std::set<std::size_t> everyIndex;
    for (std::size_t i = 0; i < 200; ++i) everyIndex.insert(i);
    const struct {
        const char* name;
        std::size_t n;
        std::set<std::size_t> failing;
        std::size_t reported;
    } cases[] = {
        {"none", 200, {}, 200},
        {"first", 200, {0}, 0},
        {"last", 200, {199}, 199},
        {"several", 200, {150, 7, 93, 8}, 7},
        {"every index", 200, everyIndex, 0},
    };
    WorkerPool pool(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::size_t>& failing = c.failing;
        // Repeated, so that threads finish in many different orders.
        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ(reportedFailure([](std::size_t n, const auto& fn) { parallelFor(n, 4, fn); }, c.n, failing),
                      c.reported);
            EXPECT_EQ(reportedFailure([&](std::size_t n, const auto& fn) { pool.run(n, fn); }, c.n, failing),
                      c.reported);
        }
    }
}

TEST(ParallelTest, PoolRunsALoopInTheBackgroundWhileTheCallerWorks) {
    WorkerPool pool(2);
    std::vector<int> squares(100);
    std::atomic<bool> released{false};
    pool.begin(squares.size(), [&](std::size_t i) {
        while (!released.load()) std::this_thread::yield();
        squares[i] = static_cast<int>(i * i);
    });
    // begin returned although no index can finish before this line.
    released = true;
    pool.wait();
    for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], static_cast<int>(i * i));

    // The pool serves later loops; a failure surfaces at wait, not at begin.
    pool.begin(10, [](std::size_t i) {
        if (i == 4) throw Failure(i);
    });
    EXPECT_THROW(pool.wait(), Failure);
    int sum = 0;
    std::mutex mutex;
    pool.run(10, [&](std::size_t i) {
        std::lock_guard lock(mutex);
        sum += static_cast<int>(i);
    });
    EXPECT_EQ(sum, 45);
}

// The scanner's helpers are such a loop: each index serves its owner's queue
// until told to stop, so an index left waiting for a worker already busy
// would never start.
TEST(ParallelTest, PoolStartsEveryIndexOfALoopNoLongerThanItsWorkersAtOnce) {
    for (std::size_t workers : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkerPool pool(workers);
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t waiting = 0;
        std::size_t metAll = 0;
        pool.begin(workers, [&](std::size_t) {
            std::unique_lock lock(mutex);
            ++waiting;
            arrived.notify_all();
            if (arrived.wait_for(lock, std::chrono::seconds(5), [&] { return waiting == workers; })) ++metAll;
        });
        pool.wait();
        EXPECT_EQ(metAll, workers);
    }
}

TEST(ParallelTest, PoolWithoutWorkersRunsLoopsOnTheCaller) {
    WorkerPool pool(0);
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> seen(5);
    pool.begin(seen.size(), [&](std::size_t i) { seen[i] = std::this_thread::get_id(); });
    for (const auto& id : seen) EXPECT_EQ(id, caller);
    pool.wait();
    EXPECT_EQ(reportedFailure([&](std::size_t n, const auto& fn) { pool.run(n, fn); }, 10, {6, 3}), 3u);
}

TEST(ParallelTest, DestroyingAPoolWaitsForItsLoopAndDropsTheFailure) {
    std::atomic<int> calls{0};
    {
        WorkerPool pool(2);
        pool.begin(50, [&](std::size_t i) {
            ++calls;
            if (i == 49) throw Failure(i);
        });
    }
    EXPECT_EQ(calls.load(), 50);
}

TEST(ParallelTest, UsefulThreadCountStaysWithinItsLimit) {
    EXPECT_EQ(usefulThreadCount(1), 1u);
    EXPECT_EQ(usefulThreadCount(0), 1u);
    EXPECT_GE(usefulThreadCount(64), 1u);
    EXPECT_LE(usefulThreadCount(64), 64u);
}

TEST(ParallelTest, CpuQuotaIsRoundedUpToWholeProcessors) {
    const struct {
        const char* cpuMax;
        std::optional<std::size_t> count;
    } cases[] = {
        {"200000 100000\n", 2},  // docker --cpus 2
        {"150000 100000", 2},     // a part of a processor still needs a thread
        {"50000 100000", 1},
        {"max 100000", std::nullopt},
        {"", std::nullopt},
        {"0 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"-1 100000", std::nullopt},
        {"100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpuQuotaCount(c.cpuMax), c.count) << '"' << c.cpuMax << '"';
}

#ifdef __linux__
// As under `taskset -c N`: a process held to fewer processors than the
// machine has sizes its pools by the processors it may use.
TEST(ParallelTest, CpuCountFollowsTheAffinityMask) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // A container's CPU quota may grant fewer still.
    EXPECT_LE(availableCpuCount(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    std::size_t held = 0;
    std::size_t useful = 0;
    // A thread of its own, so that the test's thread keeps its processors.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        held = availableCpuCount();
        useful = usefulThreadCount(8);
    }).join();
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(useful, 1u);
}
#endif

}  // namespace
}  // namespace vesk::support

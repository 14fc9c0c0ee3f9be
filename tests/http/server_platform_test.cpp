/*
 * Exercises three concurrency helpers with real threads: a scheduler that repeats a task with a
 * fixed delay, hooks started by a shutdown request, and a latch that can be released once for many
 * waiters. The tests synchronise through condition variables, promises and latches instead of
 * sleeping, so they check the order of events rather than their timing.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vesk/http/one_shot_latch.hpp"
#include "vesk/http/shutdown_hooks.hpp"
#include "vesk/http/task_scheduler.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;

// Counts runs and lets a test wait for a number of them.
struct RunCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++runs;
        changed.notify_all();
    }
    // Returns false after 30 seconds, so a stalled scheduler fails the test instead of hanging it.
    // The predicate is tested before the first wait, so runs that were already counted are not
    // missed.
    bool awaitAtLeast(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return runs >= count; });
    }
    int value() {
        std::lock_guard lock(mutex);
        return runs;
    }
};

// Each run throws after it has counted itself, so reaching three runs shows that an exception
// neither ends the repetition nor escapes from the worker thread.
TEST(TaskSchedulerTest, RunsRepeatOffTheCallingThreadAndFailuresDoNotEndThem) {
    TaskScheduler scheduler;
    RunCounter counter;
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    auto handle = scheduler.scheduleWithFixedDelay(0ms, 1ms, [&] {
        if (std::this_thread::get_id() == caller) onCaller = true;
        counter.add();
        throw std::runtime_error("a failed run");
    });
    EXPECT_TRUE(counter.awaitAtLeast(3));
    handle->cancel();
    EXPECT_TRUE(handle->isCancelled());
    EXPECT_FALSE(onCaller);
}

TEST(TaskSchedulerTest, RunsNeverOverlapAndCancelLetsTheRunInProgressFinish) {
    TaskScheduler scheduler;
    RunCounter started;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> finished{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // With no delay between runs, a second one could start at once if overlap were possible. The
    // first run blocks on the promise, which holds that window open.
    auto handle = scheduler.scheduleWithFixedDelay(0ms, 0ms, [&] {
        if (++inside > 1) overlapped = true;
        started.add();
        released.wait();
        finished = true;
        --inside;
    });
    ASSERT_TRUE(started.awaitAtLeast(1));
    handle->cancel();
    EXPECT_FALSE(finished);  // cancelling did not interrupt or wait
    // Must come before shutdown: shutdown waits for the run, and the run waits for this promise,
    // so the other order would deadlock.
    release.set_value();
    scheduler.shutdown();    // waits for the run in progress
    EXPECT_TRUE(finished);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(started.value(), 1);
    EXPECT_THROW(scheduler.scheduleWithFixedDelay(0ms, 0ms, [] {}), support::IllegalState);
}

TEST(TaskSchedulerTest, AnInitialDelayThatHasNotPassedRunsNothing) {
    TaskScheduler scheduler;
    RunCounter counter;
    auto handle = scheduler.scheduleWithFixedDelay(std::chrono::hours(1), std::chrono::hours(1), [&] { counter.add(); });
    handle->cancel();
    scheduler.shutdown();  // returns at once: the waiting task wakes on cancel
    EXPECT_EQ(counter.value(), 0);
}

TEST(ShutdownHooksTest, ATerminationRequestStartsEachRegisteredHookOnItsNamedThread) {
    ShutdownHooks hooks;
    OneShotLatch ran;
    std::string threadName;
    std::atomic<bool> removedRan{false};
    hooks.add("vesk-http-shutdown", [&] {
        // Sixteen bytes hold 15 characters and the terminating null. The hook's name has 18
        // characters, so its last three are cut.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        threadName = name;
        ran.release();
    });
    ShutdownHooks::HookId removed = hooks.add("other", [&] { removedRan = true; });
    hooks.remove(removed);

    hooks.requestShutdown();
    // The hook releases the latch after writing threadName, which puts that write before the read
    // below.
    ran.await();
    hooks.close();
    EXPECT_EQ(threadName, "vesk-http-shutd");  // the system keeps 15 characters
    EXPECT_FALSE(removedRan);
    EXPECT_TRUE(hooks.isShuttingDown());
    // Once shutdown is under way, hooks can be neither removed nor added.
    EXPECT_THROW(hooks.remove(1), support::IllegalState);
    EXPECT_THROW(hooks.add("late", [] {}), support::IllegalState);
}

TEST(ShutdownHooksTest, WithoutATerminationRequestNoHookRuns) {
    std::atomic<bool> ran{false};
    {
        ShutdownHooks hooks;
        ShutdownHooks::HookId id = hooks.add("never", [&] { ran = true; });
        hooks.remove(id);
        hooks.add("never-either", [&] { ran = true; });
        hooks.close();
    }
    EXPECT_FALSE(ran);
}

TEST(OneShotLatchTest, ReleasingTwiceIsHarmlessAndWakesEveryWaiter) {
    OneShotLatch latch;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    // The threads may reach await before or after the release; both have to get through.
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
        latch.await();
        ++woken;
    });
    latch.release();
    latch.release();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken, 4);
    EXPECT_TRUE(latch.isReleased());
    latch.await();  // returns at once
}

}  // namespace
}  // namespace vesk::http

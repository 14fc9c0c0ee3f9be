// TaskScheduler: runs tasks with a fixed delay between the end of one run and
// the start of the next, each task on a thread of its own, never on the
// caller's. Cancelling never interrupts a run in progress; shutdown() cancels
// everything and waits for runs in progress. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::http {

class TaskScheduler {
public:
    class Handle;
    using Duration = std::chrono::steady_clock::duration;

    TaskScheduler() = default;
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;
    ~TaskScheduler();

    // `task` first runs after `initialDelay`, then `delay` after each run ends.
    // A failure escaping the task is dropped; the next run still comes.
    std::shared_ptr<Handle> scheduleWithFixedDelay(Duration initialDelay, Duration delay, std::function<void()> task);

    // Cancels every task and waits until no run is in progress.
    void shutdown();

private:
    struct Entry;
    std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> entries_;
    bool shutDown_ = false;
};

class TaskScheduler::Handle {
public:
    explicit Handle(std::shared_ptr<TaskScheduler::Entry> entry) : entry_(std::move(entry)) {}
    // No further run starts; a run in progress finishes undisturbed.
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<TaskScheduler::Entry> entry_;
};

}  // namespace vesk::http

/*
 * Runs a loop on one thread per scheduled task: wait on the entry's condition variable, run, then
 * wait again. The scheduler's list and the handles share the entry, whose cancelled flag ends the
 * loop at its next wait.
 */
#include "vesk/http/task_scheduler.hpp"

#include "vesk/support/errors.hpp"

namespace vesk::http {

struct TaskScheduler::Entry {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    std::thread thread;
};

TaskScheduler::~TaskScheduler() { shutdown(); }

std::shared_ptr<TaskScheduler::Handle> TaskScheduler::scheduleWithFixedDelay(Duration initialDelay, Duration delay,
                                                                            std::function<void()> task) {
    if (!task) throw support::MissingValue("task");
    auto entry = std::make_shared<Entry>();
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) throw support::IllegalState("task scheduler is shut down");
        entries_.push_back(entry);
    }
    // The thread holds a plain pointer; the scheduler's list keeps the entry alive until
    // shutdown() takes it over.
    entry->thread = std::thread([entry = entry.get(), initialDelay, delay, task = std::move(task)] {
        Duration wait = initialDelay;
        for (;;) {
            {
                std::unique_lock lock(entry->mutex);
                // The predicate absorbs spurious wake-ups and notices an earlier cancel at once.
                // With an initial delay of 5 s, a delay of 10 s and runs of 3 s, runs start at 5,
                // 18 and 31 s.
                if (entry->wake.wait_for(lock, wait, [entry] { return entry->cancelled; })) return;
            }
            try {
                task();
            } catch (...) {
                // A failed run must not end the schedule.
            }
            wait = delay;
        }
    });
    return std::make_shared<Handle>(entry);
}

void TaskScheduler::shutdown() {
    std::list<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        entries.swap(entries_);
    }
    // Joined without mutex_, so a running task that calls the scheduler is not blocked by it.
    for (const auto& entry : entries) {
        Handle(entry).cancel();
        if (entry->thread.joinable()) entry->thread.join();
    }
}

void TaskScheduler::Handle::cancel() {
    {
        std::lock_guard lock(entry_->mutex);
        entry_->cancelled = true;
    }
    entry_->wake.notify_all();
}

bool TaskScheduler::Handle::isCancelled() const {
    std::lock_guard lock(entry_->mutex);
    return entry_->cancelled;
}

}  // namespace vesk::http

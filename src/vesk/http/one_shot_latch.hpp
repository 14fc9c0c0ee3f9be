// A one-shot latch: released once, waited on by any number of threads.
// Releasing again does nothing. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vesk::http {

class OneShotLatch {
public:
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    void await() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
    }

    bool isReleased() const {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

}  // namespace vesk::http

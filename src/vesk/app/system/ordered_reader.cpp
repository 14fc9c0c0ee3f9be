/*
 * Reads files on helper threads and hands the results to the caller in the order they were
 * requested. read() records each job in order_ and submits jobs to queue_ in batches; workers run
 * them, and drain() delivers from the front of order_, where plain events keep their place between
 * files. mutex_ guards the queue, the done flags and the sleep counters. order_, unsubmitted_ and
 * inFlight_ are used without it, so read() and drain() must be called from one thread.
 */
#include "vesk/app/system/ordered_reader.hpp"

#include <algorithm>

namespace vesk::app {

OrderedReader::~OrderedReader() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a worker cannot miss it between testing its wait condition and
        // falling asleep. Jobs still queued are dropped; one already running finishes.
        stopping_ = true;
        queue_.clear();
    }
    workAvailable_.notify_all();
    pool_.reset();
}

void OrderedReader::read(std::filesystem::path file, std::string documentPath, std::int64_t size,
                         std::int64_t modified, const Consumer& consumer) {
    // With one thread the file is read and consumed before read() returns, so no worker is
    // started.
    if (threads_ <= 1) {
        Job job(std::move(file), std::move(documentPath), size, modified);
        run(job);
        rethrowOrConsume(job, consumer);
        return;
    }
    startWorkers();
    auto job = std::make_shared<Job>(std::move(file), std::move(documentPath), size, modified);
    unsubmitted_.push_back(job);
    if (unsubmitted_.size() >= kSubmitBatch) submit();
    order_.emplace_back(Pending{job, consumer});
    // Counts files not yet delivered. With 4 threads up to 16 may be waiting; a 17th makes the
    // caller deliver the oldest first.
    ++inFlight_;
    drain(false);
    // Bounded read-ahead keeps memory flat however many files wait.
    while (inFlight_ > static_cast<std::size_t>(threads_) * 4) drainOne();
}

// No exception leaves this method, as it may run on a worker. A read failure is rethrown at
// delivery, while a prepare failure is kept apart so the consumer still gets the warnings along
// with it.
void OrderedReader::run(Job& job) const {
    try {
        NioProjectScanner::ReadFile file =
            scanner_.readFile(job.file, job.documentPath, job.size, job.modified,
                              [&job](const std::string& warning) { job.warnings.push_back(warning); });
        try {
            job.prepared = prepare_(std::move(file));
        } catch (...) {
            job.prepareFailure = std::current_exception();
        }
    } catch (...) {
        job.failure = std::current_exception();
    }
}

void OrderedReader::rethrowOrConsume(Job& job, const Consumer& consumer) {
    if (job.failure) std::rethrow_exception(job.failure);
    consumer(job.warnings, job.prepared, job.prepareFailure);
}

void OrderedReader::startWorkers() {
    if (pool_) return;
    const auto workers = static_cast<std::size_t>(threads_);
    pool_.emplace(workers);
    pool_->begin(workers, [this](std::size_t) { workerMain(); });
}

void OrderedReader::workerMain() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (stopping_) return;
        if (queue_.empty()) {
            // Asleep until a submission hands this thread a wake-up.
            ++sleeping_;
            workAvailable_.wait(lock, [this] { return stopping_ || wakeUps_ > 0; });
            // Uses up one granted wake-up. submit() has already taken this thread off sleeping_,
            // so it must not be subtracted again here. The loop then tests the queue afresh, since
            // another worker may have emptied it.
            if (wakeUps_ > 0) --wakeUps_;
            continue;
        }
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run(*job);
        lock.lock();
        // Set under the lock, so a caller that sees it also sees the results run() wrote.
        job->done = true;
        if (callerWaiting_) jobDone_.notify_all();
    }
}

void OrderedReader::submit() {
    if (unsubmitted_.empty()) return;
    std::size_t wake = 0;
    {
        std::lock_guard lock(mutex_);
        for (std::shared_ptr<Job>& job : unsubmitted_) queue_.push_back(std::move(job));
        const std::size_t awake = static_cast<std::size_t>(threads_) - sleeping_;
        // Rounds up: if the constant were 4, 9 queued jobs would want 3 workers. With 8 threads
        // and 7 asleep, one is awake, so 2 are woken.
        const std::size_t wanted = (queue_.size() + kQueuedPerAwakeWorker - 1) / kQueuedPerAwakeWorker;
        if (wanted > awake) wake = std::min(wanted - awake, sleeping_);
        // Subtracted now, not when the threads wake, so the next submission does not count the
        // same sleepers again.
        sleeping_ -= wake;
        wakeUps_ += wake;
    }
    unsubmitted_.clear();
    for (std::size_t i = 0; i < wake; ++i) workAvailable_.notify_one();
}

void OrderedReader::drain(bool wait) {
    while (!order_.empty()) {
        if (auto* pending = std::get_if<Pending>(&order_.front())) {
            // Without wait, an unfinished job at the front holds back everything behind it, even
            // finished jobs, which keeps the order.
            if (!wait && !isDone(*pending->job)) return;
        }
        drainOne();
    }
}

void OrderedReader::drainOne() {
    Step step = std::move(order_.front());
    // Removed before it runs, so a step that throws is not run again by a later drain.
    order_.pop_front();
    if (auto* event = std::get_if<std::function<void()>>(&step)) {
        (*event)();
        return;
    }
    Pending& pending = std::get<Pending>(step);
    submit();  // the job waited for may still be held back here
    {
        std::unique_lock lock(mutex_);
        if (!pending.job->done) {
            callerWaiting_ = true;
            jobDone_.wait(lock, [&] { return pending.job->done; });
            callerWaiting_ = false;
        }
    }
    // Lowered before delivery, which may throw, so the count still matches order_.
    --inFlight_;
    rethrowOrConsume(*pending.job, pending.consumer);
}

bool OrderedReader::isDone(const Job& job) {
    std::lock_guard lock(mutex_);
    return job.done;
}

}  // namespace vesk::app

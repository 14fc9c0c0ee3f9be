// OrderedReader: reads (and prepares) the files a walk decides to read on
// helper threads, and hands each result, and every event queued between them,
// to the walk in exactly the order a walk reading on its own thread would.
// Driven by one thread, the walk's: every public call and every consumer and
// event runs there; only reading and preparing run on the helpers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/support/parallel.hpp"

namespace vesk::app {

class OrderedReader {
public:
    // What the caller's work on a read file made of it, on the thread that read it.
    using Prepare = std::function<std::shared_ptr<void>(NioProjectScanner::ReadFile&&)>;
    // Gets the reading's warnings, then the prepared result or the failure of preparing it.
    using Consumer = std::function<void(std::vector<std::string>& warnings, std::shared_ptr<void>& prepared,
                                        const std::exception_ptr& prepareFailure)>;

    // `threads` at most 1 reads every file on the walk's thread.
    OrderedReader(const NioProjectScanner& scanner, int threads, const Prepare& prepare)
        : scanner_(scanner), threads_(threads), prepare_(prepare) {}
    // Drops the reads not handed over and stops the helpers.
    ~OrderedReader();

    OrderedReader(const OrderedReader&) = delete;
    OrderedReader& operator=(const OrderedReader&) = delete;

    // An event that needs no file read: it runs as soon as every earlier read
    // has been handed over (at once when none is waiting).
    template <class Event>
    void then(Event&& event) {
        if (order_.empty()) {
            event();
            return;
        }
        order_.emplace_back(std::function<void()>(std::forward<Event>(event)));
        // A read held back for a batch that never fills (one changed file
        // among many unchanged ones) would keep every later event waiting,
        // with its path, until the walk ends: hand it over now, and keep the
        // waiting events as bounded as the reads.
        submit();
        drain(false);
        while (order_.size() > kMaxWaitingSteps) drainOne();
    }

    // Reads the file with the size and time the walk saw; `consumer` gets the
    // outcome at its place in the order. A failure of reading itself (not an
    // input/output one: those are warnings) is raised there instead.
    void read(std::filesystem::path file, std::string documentPath, std::int64_t size, std::int64_t modified,
              const Consumer& consumer);

    // Hands over everything still waiting.
    void finish() { drain(true); }

private:
    // Waking a sleeping thread costs the caller a system call, which used to
    // take half of the walk's time on the caller's thread. So jobs are handed
    // over a few at a time, and a sleeping worker is woken only when the
    // workers already awake have more than a few jobs each waiting.
    static constexpr std::size_t kSubmitBatch = 8;
    static constexpr std::size_t kQueuedPerAwakeWorker = 4;
    static constexpr std::size_t kMaxWaitingSteps = 1024;

    struct Job {
        Job(std::filesystem::path f, std::string path, std::int64_t s, std::int64_t m)
            : file(std::move(f)), documentPath(std::move(path)), size(s), modified(m) {}
        std::filesystem::path file;
        std::string documentPath;
        std::int64_t size;
        std::int64_t modified;
        std::vector<std::string> warnings;
        std::shared_ptr<void> prepared;
        std::exception_ptr failure;         // of reading: nothing is handed over
        std::exception_ptr prepareFailure;  // raised after the warnings
        bool done = false;
    };
    struct Pending {
        std::shared_ptr<Job> job;
        Consumer consumer;
    };
    using Step = std::variant<std::function<void()>, Pending>;

    void run(Job& job) const;
    static void rethrowOrConsume(Job& job, const Consumer& consumer);
    // The helpers start with the first file to read; each serves the queue
    // until the reader stops.
    void startWorkers();
    void workerMain();
    // Hands the jobs held back so far to the workers.
    void submit();
    // Hands over the steps at the front whose reads are done; with `wait`,
    // waits for each in turn until none is left.
    void drain(bool wait);
    void drainOne();
    bool isDone(const Job& job);

    const NioProjectScanner& scanner_;
    const int threads_;
    const Prepare& prepare_;
    std::deque<Step> order_;  // touched by the caller's thread only
    std::size_t inFlight_ = 0;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable jobDone_;
    std::vector<std::shared_ptr<Job>> unsubmitted_;  // touched by the caller's thread only
    std::deque<std::shared_ptr<Job>> queue_;
    std::size_t sleeping_ = 0;  // workers asleep and not yet handed a wake-up
    std::size_t wakeUps_ = 0;   // wake-ups handed out and not yet taken
    bool callerWaiting_ = false;
    bool stopping_ = false;
    std::optional<support::WorkerPool> pool_;  // last: stopped before the rest goes
};

}  // namespace vesk::app

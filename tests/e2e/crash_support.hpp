// For the end-to-end tests that kill vesk at random moments: a seeded
// generator whose seed is printed and can be replayed, generated notes, a kill
// sent from a thread of its own, and a snapshot of everything an index holds
// that a clean build must reproduce.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {

// The seed of a crash test: VESK_CRASH_SEED when set, else a fresh one. Printed
// either way, so a failing run can be replayed.
std::uint32_t crashSeed();

// A note of random words (a heading, then lines of a dozen words), `words` long.
std::string generatedNote(std::mt19937& random, const std::string& heading, int words);

// Sends SIGKILL to the run it is given, `delay` after the run started or,
// with a `trigger`, after the trigger appeared `occurrence` times on its
// standard error; never when the run ended first. It waits on a thread of its
// own, so the run's output keeps being drained meanwhile, and signals through
// a process descriptor, so a run that ended and was reaped is never mistaken
// for a later process with its id. One run per object.
class DelayedKill {
public:
    explicit DelayedKill(std::chrono::microseconds delay, std::string trigger = "", int occurrence = 1)
        : delay_(delay), trigger_(std::move(trigger)), occurrence_(occurrence), triggered_(trigger_.empty()) {}
    ~DelayedKill();
    DelayedKill(const DelayedKill&) = delete;
    DelayedKill& operator=(const DelayedKill&) = delete;

    // The run's options, with everything but the two callbacks taken from `options`.
    RunOptions options(RunOptions options = {});

private:
    void arm(int pid);
    void watch(std::string_view piece);

    std::chrono::microseconds delay_;
    std::string trigger_;
    int occurrence_;
    std::string seen_;  // the standard error so far, until the trigger appears
    bool triggered_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    int descriptor_ = -1;
    std::thread waiter_;
};

// What an index holds, with the row ids and timestamps that differ between
// builds left out: rows are keyed by project and path, or by content hash.
struct IndexSnapshot {
    std::string integrity;  // "ok" when both SQLite and the full-text index find the file whole
    std::vector<std::string> documents;
    std::vector<std::string> contents;
    std::vector<std::string> fullText;
    std::vector<std::string> chunks;
    std::vector<std::string> embeddings;  // with a digest of each one's vector
    std::vector<std::string> strayVectors;  // vectors that no embedding row owns
    std::vector<std::string> meta;
};

// Opens the index for writing, as the next vesk run would, so a log left by a
// killed writer is recovered before the check. The vector extension is written
// below `scratch` (a folder of the test's own) to be loaded.
IndexSnapshot snapshotIndex(const std::filesystem::path& database, const std::filesystem::path& scratch);

// The result of PRAGMA integrity_check on any SQLite file, "ok" when whole.
std::string integrityOf(const std::filesystem::path& database);

// Empty when both snapshots hold the same rows, else which tables differ and
// their first differing rows, shortened.
std::string differences(const IndexSnapshot& expected, const IndexSnapshot& actual);

}  // namespace vesk::e2e

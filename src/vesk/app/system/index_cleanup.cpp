/*
 * Opens the workspace index for writing, has it delete the contents left without a reference, and
 * reports how many went and how long it took, the opening included.
 */
#include "vesk/app/system/index_cleanup.hpp"

#include <chrono>

#include "vesk/support/errors.hpp"

namespace vesk::app {

namespace fs = std::filesystem;

namespace {

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Calling an empty std::function throws std::bad_function_call, so the default clock is put in
// here, before removeOrphans() can use it.
IndexCleanup::IndexCleanup(CleanupIndex* workspaceIndex, Clock clock)
    : workspaceIndex_(workspaceIndex ? *workspaceIndex : throw support::MissingValue("workspaceIndex")),
      clock_(clock ? std::move(clock) : Clock(steadyNanos)) {}

OperationReport IndexCleanup::removeOrphans(const fs::path& dbFile, const WriteLock::Token& token) const {
    const std::int64_t start = clock_();
    workspaceIndex_.openExistingForWrite(dbFile, token);
    const int removed = workspaceIndex_.cleanOrphans();
    const std::string message = removed == 0 ? std::string("No orphaned index records to remove.")
                                             : "Removed orphaned index data for " + std::to_string(removed) +
                                                   " unreferenced content record(s).";
    OperationReport report("clean", message, OperationReport::Counts{{"contents", removed}});
    // Nanoseconds to whole milliseconds, with the rest cut off: 2,999,999 becomes 2.
    return report.withDuration((clock_() - start) / 1000000);
}

}  // namespace vesk::app

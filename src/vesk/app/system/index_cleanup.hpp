// IndexCleanup: the clean phase of a sync and the service behind `vesk system
// clean`: deletes the stored contents that no document references any more,
// in one transaction. The processing cache is not touched. Stateless; runs on
// the caller's thread, which holds the workspace write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "vesk/app/ports/cleanup_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/operation_report.hpp"

namespace vesk::app {

class IndexCleanup {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    // The index is required (MissingValue "workspaceIndex"); an empty clock
    // means the steady clock.
    explicit IndexCleanup(CleanupIndex* workspaceIndex, Clock clock = {});
    IndexCleanup(const IndexCleanup&) = delete;
    IndexCleanup& operator=(const IndexCleanup&) = delete;

    // Action "clean", count "contents"; the message ends with the duration.
    OperationReport removeOrphans(const std::filesystem::path& dbFile, const WriteLock::Token& token) const;

private:
    CleanupIndex& workspaceIndex_;
    Clock clock_;
};

}  // namespace vesk::app

// The workspace index as the clean-up phase uses it: drop the content bodies
// no document references any more. Calls are serialised on the one write
// connection the open established.
#pragma once

#include <filesystem>

#include "vesk/app/ports/write_lock.hpp"

namespace vesk::app {

class CleanupIndex {
public:
    CleanupIndex() = default;
    virtual ~CleanupIndex() = default;
    CleanupIndex(const CleanupIndex&) = delete;
    CleanupIndex& operator=(const CleanupIndex&) = delete;

    // Reuses the write connection of the same file and token; otherwise opens the
    // existing database, never creating or rebuilding it. The token proves that
    // the caller holds the workspace write lock.
    virtual void openExistingForWrite(const std::filesystem::path& databaseFile, const WriteLock::Token& token) = 0;
    // Deletes content bodies no document references; returns their number.
    virtual int cleanOrphans() = 0;
};

}  // namespace vesk::app

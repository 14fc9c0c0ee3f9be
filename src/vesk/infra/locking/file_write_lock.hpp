// FileWriteLock: the workspace write lock as an exclusive operating-system lock
// on the workspace's lock file plus a process-wide owner slot, with the
// holder's owner record kept in the file so refused writers can name it.
// Thread-safe: any thread may acquire, and any thread may close a token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/support/json.hpp"

namespace vesk::infra {

class FileWriteLock final : public app::WriteLock {
public:
    // The owner record; values read back from a lock file may lack a field.
    struct Owner {
        std::int64_t pid = 0;
        std::optional<std::string> command;
        std::optional<std::string> acquiredAt;  // ISO 8601 instant in UTC

        std::string toString() const;  // Owner[pid=..., command=..., acquiredAt=...]
        std::string toJson() const;     // {"pid":..,"command":..,"acquiredAt":..}, compact
        support::Json toJsonValue() const;
        // Throws on malformed JSON or members of the wrong type.
        static Owner fromJson(std::string_view text);
        bool operator==(const Owner& other) const = default;
    };

    // The byte the operating-system lock covers: far beyond the owner record,
    // so a refused writer can still read it.
    static constexpr std::int64_t kLockOffset = 9223372036854775806;
    static constexpr std::size_t kMaxOwnerRecordBytes = 65536;

    FileWriteLock();

    // Throws AppException WRITE_LOCKED when this process or another one holds
    // the lock, OPERATION_FAILED when the lock file cannot be used; an empty
    // lockFile is a missing-value error "lockFile".
    std::unique_ptr<Token> acquire(const std::filesystem::path& lockFile, const std::string& command) override;

    // The WRITE_LOCKED failure naming `owner` ("unknown" for what is missing).
    static app::AppException lockConflict(const std::optional<Owner>& owner);

    // The instant `time` in the ISO 8601 form: seconds, then a fraction of 3, 6
    // or 9 digits only when it is not zero, then "Z".
    static std::string formatInstant(std::chrono::system_clock::time_point time);

private:
    class OwnerSlot;
    class LockToken;
    std::shared_ptr<OwnerSlot> slot_;
};

}  // namespace vesk::infra

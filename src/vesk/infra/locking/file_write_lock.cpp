/*
 * Grants one writer at a time by pairing an in-memory owner slot with an exclusive
 * operating-system lock on a file. Acquiring claims the slot, opens and locks the file, writes the
 * owner record into it and hands both to a token. Closing the token closes the file before it
 * frees the slot, so that the next claim does not meet this holder's own lock. The record only
 * names the holder to refused writers; the lock itself decides who may write.
 */
#include "vesk/infra/locking/file_write_lock.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "vesk/infra/locking/lock_file.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace {

const Logger& logger() {
    static const Logger instance("FileWriteLock");
    return instance;
}

const char* textOrNull(const std::optional<std::string>& value) { return value ? value->c_str() : "null"; }

std::string textOrUnknown(const std::optional<std::string>& value) {
    return value && !support::isBlank(*value) ? *value : "unknown";
}

}  // namespace

// The process-wide owner: at most one command of this process holds the lock.
// Claimed and released by compare-and-set under the mutex.
class FileWriteLock::OwnerSlot {
public:
    // Empty -> owner; otherwise returns the present owner and changes nothing.
    std::optional<Owner> claim(const Owner& owner) {
        // Test and store happen under one lock, so of two threads claiming at once the second sees
        // the first one's record.
        std::lock_guard guard(mutex_);
        if (owner_) return owner_;
        owner_ = owner;
        return std::nullopt;
    }

    // Owner -> empty; a slot holding someone else is left alone.
    void release(const Owner& owner) {
        std::lock_guard guard(mutex_);
        // Equality covers pid, command and acquiredAt, so the caller must pass the very record it
        // claimed with.
        if (owner_ && *owner_ == owner) owner_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<Owner> owner_;
};

// Owns the locked file and shares the slot, so a token stays usable after the FileWriteLock that
// made it is gone.
class FileWriteLock::LockToken final : public app::WriteLock::Token {
public:
    LockToken(std::shared_ptr<OwnerSlot> slot, Owner owner, std::unique_ptr<LockFile> file)
        : slot_(std::move(slot)), owner_(std::move(owner)), file_(std::move(file)) {}

    ~LockToken() override {
        try {
            close();
        } catch (...) {
            // Only logging can throw here, and a destructor must not.
        }
    }

    void close() override {
        // Only the first call gets past this exchange, so two threads may race to close, and the
        // destructor does nothing after an explicit close.
        if (closed_.exchange(true)) return;
        try {
            // LockFile drops its descriptor and its locked flag before it reports a close error,
            // so a failure here is logged and the slot is still freed.
            file_->close();
        } catch (const support::IoError&) {
            logger().warn(std::current_exception(), "failed to close workspace write lock");
        }
        if (file_->lockValid()) {
            // Without proof that the lock is gone, this process must not write
            // again: keeping the slot refuses every later acquisition.
            logger().error("workspace write lock may still be held; restart Vesk before retrying writes");
            return;
        }
        slot_->release(owner_);
    }

private:
    std::shared_ptr<OwnerSlot> slot_;
    Owner owner_;
    std::unique_ptr<LockFile> file_;
    std::atomic<bool> closed_{false};
};

std::string FileWriteLock::Owner::toString() const {
    return fmt::format("Owner[pid={}, command={}, acquiredAt={}]", pid, textOrNull(command), textOrNull(acquiredAt));
}

std::string FileWriteLock::Owner::toJson() const {
    support::JsonWriter out;
    out.beginObject().field("pid", pid);
    // An empty command is still written: the record always names all three.
    if (command) out.field("command", *command);
    if (acquiredAt) out.field("acquiredAt", *acquiredAt);
    out.endObject();
    return out.take();
}

support::Json FileWriteLock::Owner::toJsonValue() const {
    support::Json json = support::Json::object();
    json["pid"] = pid;
    if (command) json["command"] = *command;
    if (acquiredAt) json["acquiredAt"] = *acquiredAt;
    return json;
}

// Lenient on absence, strict on type: a missing or null member keeps its default, so a record
// without a pid yields 0.
FileWriteLock::Owner FileWriteLock::Owner::fromJson(std::string_view text) {
    support::Json json = support::parseJsonStrict(text);
    if (!json.is_object()) throw support::JsonParseError("lock owner record is not a JSON object");
    Owner owner;
    if (auto pid = json.find("pid"); pid != json.end() && !pid->is_null()) {
        // An unsigned number above the signed maximum is refused before the conversion, which
        // could not represent it: 9223372036854775807 passes, 9223372036854775808 throws.
        if (pid->is_number_integer() && !(pid->is_number_unsigned() &&
                                          pid->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
            owner.pid = pid->get<std::int64_t>();
        } else {
            throw support::JsonParseError("lock owner pid is not a 64-bit integer");
        }
    }
    auto readText = [&](const char* name) -> std::optional<std::string> {
        auto member = json.find(name);
        if (member == json.end() || member->is_null()) return std::nullopt;
        if (!member->is_string()) throw support::JsonParseError(fmt::format("lock owner {} is not a string", name));
        return member->get<std::string>();
    };
    owner.command = readText("command");
    owner.acquiredAt = readText("acquiredAt");
    return owner;
}

FileWriteLock::FileWriteLock() : slot_(std::make_shared<OwnerSlot>()) {}

std::string FileWriteLock::formatInstant(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto sinceEpoch = time.time_since_epoch();
    // floor rounds towards the past, so the remainder is never negative: 0.25 s before the epoch
    // splits into -1 s and 750000000 ns.
    auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    auto nanos = duration_cast<nanoseconds>(sinceEpoch - seconds).count();
    std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Picks the shortest of the three widths that loses nothing: 250000000 ns gives .250,
    // 250400000 gives .250400 and 250400001 gives .250400001.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            text += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            text += fmt::format(".{:06}", nanos / 1'000);
        } else {
            text += fmt::format(".{:09}", nanos);
        }
    }
    return text + "Z";
}

app::AppException FileWriteLock::lockConflict(const std::optional<Owner>& owner) {
    // Real process ids start at 1, so the default 0 of a record without a pid counts as unknown.
    std::string pid = owner && owner->pid >= 1 ? std::to_string(owner->pid) : "unknown";
    std::string command = owner ? textOrUnknown(owner->command) : "unknown";
    std::string acquiredAt = owner ? textOrUnknown(owner->acquiredAt) : "unknown";
    std::string message = fmt::format(
        "Vesk is already running a write operation in this workspace.{}  pid: {}   command: {}   acquiredAt: {}",
        support::kLineSeparator, pid, command, acquiredAt);
    std::string remediation = fmt::format(
        "Wait for it to finish, or verify that this PID belongs to Vesk before stopping it. Then retry.{}"
        "  macOS/Linux: kill {}      Windows: taskkill /PID {}",
        support::kLineSeparator, pid, pid);
    std::optional<support::Json> details;
    if (owner) details = owner->toJsonValue();
    return app::AppException(
        app::AppError(app::AppError::Code::WRITE_LOCKED, std::move(message), std::move(remediation), std::move(details)));
}

namespace {

app::AppException lockAcquisitionFailed(const std::filesystem::path& lockPath, std::exception_ptr cause) {
    return app::AppException(app::AppError::Code::OPERATION_FAILED,
                             "Vesk could not acquire the workspace write lock: " + lockPath.string(),
                             "Check the lock directory permissions, then retry.", std::move(cause));
}

// Best effort, since the refusal stands whoever holds the lock. An empty file is normal when the
// holder has locked it but not yet written its record; a record cut short or malformed fails to
// parse, is logged and also ends as no owner.
std::optional<FileWriteLock::Owner> readOwnerMetadata(const LockFile& file) {
    try {
        std::string bytes = file.readPrefix(FileWriteLock::kMaxOwnerRecordBytes);
        if (bytes.empty()) return std::nullopt;
        return FileWriteLock::Owner::fromJson(bytes);
    } catch (const std::exception&) {
        logger().warn(std::current_exception(), "failed to read workspace lock owner metadata");
        return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<app::WriteLock::Token> FileWriteLock::acquire(const std::filesystem::path& lockFile,
                                                              const std::string& command) {
    if (lockFile.empty()) throw support::MissingValue("lockFile");
    // Made absolute first, so that parent_path names a real directory even for a bare file name.
    const std::filesystem::path lockPath = support::PathSupport::absoluteNormalized(lockFile);

    Owner owner{static_cast<std::int64_t>(::getpid()), command, formatInstant(std::chrono::system_clock::now())};
    // Claimed before the file is touched, so a second command on this object is refused from
    // memory with the holder's exact record. The slot ignores the path: a claim for another lock
    // file is refused too.
    if (std::optional<Owner> holder = slot_->claim(owner)) throw lockConflict(holder);

    // Every failure from here on leaves no descriptor open and the slot free.
    std::unique_ptr<LockFile> file;
    // Copes with `file` still null, as when creating the directory or opening failed. The file
    // goes first: freeing the slot earlier would let another thread claim it and then be refused
    // by the lock this attempt still has open.
    auto closeAndRelease = [&] {
        if (file) {
            try {
                file->close();
            } catch (const support::IoError&) {
                logger().warn(std::current_exception(), "failed to close workspace write lock channel");
            }
        }
        slot_->release(owner);
    };

    bool granted = false;
    try {
        std::error_code error;
        std::filesystem::create_directories(lockPath.parent_path(), error);
        if (error) {
            throw support::IoError("cannot create directory " + lockPath.parent_path().string() + ": " +
                                   error.message());
        }
        file = std::make_unique<LockFile>(lockPath);
        granted = file->tryLockByte(kLockOffset);
        if (granted) {
            try {
                file->replaceContent(owner.toJson());
            } catch (const support::IoError&) {
                // A missing record does not weaken the lock, so the acquisition goes on while the
                // lock is held; refused writers then just see an unknown owner.
                if (!file->lockValid()) throw;
                logger().warn(std::current_exception(), "failed to write lock owner metadata for {}",
                              lockPath.string());
            }
        }
    } catch (const support::IoError&) {
        auto cause = std::current_exception();
        closeAndRelease();
        std::error_code linkError;
        // Opening with O_NOFOLLOW fails on a link; looking after the failure gives that case its
        // own advice. The error-code form keeps the check from throwing a filesystem error of its
        // own.
        if (std::filesystem::is_symlink(lockPath, linkError)) {
            throw app::AppException(app::AppError::Code::OPERATION_FAILED,
                                    "The workspace lock file is a symbolic link, which Vesk does not follow: " +
                                        lockPath.string(),
                                    "Remove the link, then retry.");
        }
        throw lockAcquisitionFailed(lockPath, cause);
    } catch (...) {
        closeAndRelease();
        throw;
    }
    if (!granted) {
        // The record is read through the open descriptor, so this must come before
        // closeAndRelease.
        std::optional<Owner> holder = readOwnerMetadata(*file);
        closeAndRelease();
        throw lockConflict(holder);
    }
    return std::make_unique<LockToken>(slot_, std::move(owner), std::move(file));
}

}  // namespace vesk::infra

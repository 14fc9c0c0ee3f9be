/*
 * Writes log records as lines to a file that several processes may append to, and moves its
 * content into numbered gzip archives once it is large enough. For each record the sink formats
 * the line, makes sure its descriptor still belongs to the file at the path, rolls over if the
 * size calls for it, and then appends. Appends take a shared flock and a roll-over an exclusive
 * one, to keep lines from being added between compressing the file and emptying it. Write and
 * roll-over failures are each reported once on standard error.
 */
#include "vesk/infra/logging/rolling_gzip_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;

namespace {

std::string_view levelName(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "FATAL";
        default:
            return "OFF";
    }
}

std::string contextValue(const std::map<std::string, std::string>& context, const char* key) {
    auto it = context.find(key);
    return it == context.end() ? std::string() : it->second;
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                          const std::map<std::string, std::string>& context, std::string_view loggerName,
                          std::string_view message) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    if (millis < 0) millis += 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // A context key that is not set leaves its place empty, as in [run= ws= cmd=], and the level
    // is padded to five characters to keep columns aligned.
    return fmt::format("{},{:03d} {:<5} [run={} ws={} cmd={}] {} - {}", stamp, static_cast<int>(millis),
                       levelName(level), contextValue(context, "run"), contextValue(context, "ws"),
                       contextValue(context, "cmd"), loggerName, message);
}

// May leave a partial target behind when it throws, which rollOver removes.
void gzipFile(const fs::path& source, const fs::path& target) {
    std::FILE* in = std::fopen(source.c_str(), "rbe");
    if (in == nullptr) throw support::IoError("Could not read " + source.string() + ": " + std::strerror(errno));
    gzFile out = gzopen(target.c_str(), "wbe");
    if (out == nullptr) {
        std::fclose(in);
        throw support::IoError("Could not write " + target.string());
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        // gzwrite returns 0 on error; the 65536-byte buffer keeps each length well within its int
        // result.
        if (gzwrite(out, buffer.data(), static_cast<unsigned>(read)) != static_cast<int>(read)) {
            ok = false;
            break;
        }
    }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    // gzclose writes out what is still buffered, so its result decides whether the archive is
    // complete.
    if (gzclose(out) != Z_OK) ok = false;
    if (!ok) throw support::IoError("Could not compress " + source.string() + " into " + target.string());
}

RollingGzipFileSink::RollingGzipFileSink(fs::path file, std::uint64_t rollBytes, int maxArchives)
    : file_(std::move(file)), rollBytes_(rollBytes), maxArchives_(maxArchives), nextRollAt_(rollBytes) {
    open();
}

RollingGzipFileSink::~RollingGzipFileSink() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

fs::path RollingGzipFileSink::archive(int index) const {
    return fs::path(file_.string() + "." + std::to_string(index) + ".gz");
}

// The new descriptor is opened before the old one is closed, so a failed open leaves the old one
// in place. O_APPEND puts each write at the current end, even after another process has emptied
// the file.
void RollingGzipFileSink::open() {
    const int descriptor = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) throw support::IoError("workspace log appender did not start");
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
}

void RollingGzipFileSink::reopenIfReplaced() {
    struct stat atPath {};
    struct stat held {};
    // Same device and inode mean the path still leads to the held file. Without this check, lines
    // would go on into a file that was deleted or renamed away.
    if (descriptor_ >= 0 && ::stat(file_.c_str(), &atPath) == 0 && ::fstat(descriptor_, &held) == 0 &&
        atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino) {
        return;
    }
    open();
}

std::uint64_t RollingGzipFileSink::currentSize() const {
    struct stat info {};
    // An unreadable size counts as 0, which puts off the roll-over instead of failing the record.
    if (::fstat(descriptor_, &info) != 0 || info.st_size < 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

void RollingGzipFileSink::reportOnce(bool& reported, const std::string& what) {
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "Warning: %s\n", what.c_str());
    std::fflush(stderr);
}

// Runs on the thread that logs, which is why LogContext::current() finds that thread's values.
void RollingGzipFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string line = formatLogLine(msg.time, msg.level, LogContext::current(),
                                     std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
    line += support::kLineSeparator;
    try {
        reopenIfReplaced();
    } catch (const support::IoError&) {
        reportOnce(writeFailureReported_, "Could not write the Vesk log " + file_.string() + ": " +
                                              std::strerror(errno));
        return;
    }
    // Checked before the append, so one line can take the file past the limit and the next record
    // triggers the roll.
    if (currentSize() >= nextRollAt_) rollOver();
    append(line);
}

void RollingGzipFileSink::append(const std::string& line) {
    // Shared: appends of several processes go on together; only a roll-over
    // waits for them and holds them off.
    while (::flock(descriptor_, LOCK_SH) != 0 && errno == EINTR) {
    }
    std::size_t written = 0;
    int failure = 0;
    // write may take only part of the line, so the rest follows under the same lock.
    while (written < line.size()) {
        const ssize_t n = ::write(descriptor_, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::flock(descriptor_, LOCK_UN);
    if (failure != 0) {
        reportOnce(writeFailureReported_,
                   "Could not write the Vesk log " + file_.string() + ": " + std::strerror(failure));
    }
}

void RollingGzipFileSink::flush_() {}

void RollingGzipFileSink::rollOver() {
    while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Gives up the exclusive lock on each way out, early returns included.
    struct Unlock {
        int descriptor;
        ~Unlock() { ::flock(descriptor, LOCK_UN); }
    } unlock{descriptor_};
    // Another process may have rolled while this one waited.
    const std::uint64_t size = currentSize();
    if (size < rollBytes_) {
        nextRollAt_ = rollBytes_;
        return;
    }
    std::error_code error;
    // A name of this process's own, so two processes never share a half-written archive.
    const fs::path staging = fs::path(archive(1).string() + "." + std::to_string(::getpid()) + ".tmp");
    // Compressing into a staging file comes first, while the archives are still untouched, so a
    // failure such as a full disk costs none of them.
    try {
        gzipFile(file_, staging);
    } catch (const support::IoError& failure) {
        // The records stay in the active file; this process tries again after another full size.
        fs::remove(staging, error);
        // With a limit of 100 and a size of 120 the next try comes at 220, not on the very next
        // record.
        nextRollAt_ = size + rollBytes_;
        reportOnce(rollFailureReported_, "Could not roll over the Vesk log " + file_.string() + ": " + failure.what());
        return;
    }
    std::string failures;
    const auto note = [&](const std::error_code& code, const fs::path& path) {
        if (code) failures += (failures.empty() ? "" : "; ") + path.string() + ": " + code.message();
    };
    fs::remove(archive(maxArchives_), error);
    note(error, archive(maxArchives_));
    // Goes from old to new so that no rename lands on an archive still to be moved: with a maximum
    // of 3, 2 becomes 3, then 1 becomes 2, which frees 1.
    for (int index = maxArchives_ - 1; index >= 1; --index) {
        if (!fs::exists(archive(index), error)) continue;
        fs::rename(archive(index), archive(index + 1), error);
        note(error, archive(index));
    }
    fs::rename(staging, archive(1), error);
    note(error, staging);
    // Here error holds only the result of the staging rename, since each call resets it; earlier
    // failures are just noted.
    if (error) {
        // Keep the records where they are rather than drop them with no archive.
        fs::remove(staging, error);
        nextRollAt_ = size + rollBytes_;
    } else if (::ftruncate(descriptor_, 0) != 0) {
        // Emptied in place: every process's descriptor stays on the same file.
        note(std::error_code(errno, std::generic_category()), file_);
        nextRollAt_ = size + rollBytes_;
    } else {
        nextRollAt_ = rollBytes_;
    }
    if (!failures.empty()) {
        reportOnce(rollFailureReported_, "Could not roll over the Vesk log " + file_.string() + ": " + failures);
    }
}

}  // namespace vesk::infra

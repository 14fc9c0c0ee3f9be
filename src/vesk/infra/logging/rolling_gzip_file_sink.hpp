// The workspace log file appender: appends one formatted line per record,
// flushes after each, and once the file has reached its size limit rolls it
// into gzip archives "<file>.1.gz" (newest) .. "<file>.<n>.gz" (oldest),
// dropping the oldest. Thread-safe through spdlog's sink mutex; several
// processes may share one file: writers hold a shared lock on it while they
// append, and the one that rolls holds it exclusively, measures the file itself
// (not its own bytes) and empties it in place, so no record is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace vesk::infra {

inline constexpr std::uint64_t kLogRollBytes = 10'485'760;
inline constexpr int kLogArchives = 3;

class RollingGzipFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creates) the file for appending; throws IoError when it cannot.
    explicit RollingGzipFileSink(std::filesystem::path file, std::uint64_t rollBytes = kLogRollBytes,
                                 int maxArchives = kLogArchives);
    ~RollingGzipFileSink() override;
    RollingGzipFileSink(const RollingGzipFileSink&) = delete;
    RollingGzipFileSink& operator=(const RollingGzipFileSink&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // The archive with index 1 (newest) to maxArchives.
    std::filesystem::path archive(int index) const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    // Opens the file again when it is no longer the one at the path (removed or replaced).
    void reopenIfReplaced();
    std::uint64_t currentSize() const;
    void rollOver();
    void append(const std::string& line);
    // Said once per kind of failure: logging never stops a command.
    void reportOnce(bool& reported, const std::string& what);

    std::filesystem::path file_;
    std::uint64_t rollBytes_;
    int maxArchives_;
    int descriptor_ = -1;
    std::uint64_t nextRollAt_;
    bool writeFailureReported_ = false;
    bool rollFailureReported_ = false;
};

// One log line without its line end: "yyyy-MM-dd HH:mm:ss,SSS LEVEL [run=.. ws=.. cmd=..] logger - message".
std::string formatLogLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                          const std::map<std::string, std::string>& context, std::string_view loggerName,
                          std::string_view message);

// Writes `source` gzip-compressed to `target`; throws IoError.
void gzipFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vesk::infra

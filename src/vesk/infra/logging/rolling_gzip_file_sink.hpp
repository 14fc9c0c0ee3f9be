// The workspace log file appender: appends one formatted line per record,
// flushes after each, and once the file has reached its size limit rolls it
// into gzip archives "<file>.1.gz" (newest) .. "<file>.<n>.gz" (oldest),
// dropping the oldest. Thread-safe through spdlog's sink mutex.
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
    void rollOver();

    std::filesystem::path file_;
    std::uint64_t rollBytes_;
    int maxArchives_;
    std::FILE* out_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t nextRollAt_;
};

// One log line without its line end: "yyyy-MM-dd HH:mm:ss,SSS LEVEL [run=.. ws=.. cmd=..] logger - message".
std::string formatLogLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                          const std::map<std::string, std::string>& context, std::string_view loggerName,
                          std::string_view message);

// Writes `source` gzip-compressed to `target`; throws IoError.
void gzipFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vesk::infra

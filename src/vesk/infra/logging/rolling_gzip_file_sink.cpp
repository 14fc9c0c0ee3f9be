#include "vesk/infra/logging/rolling_gzip_file_sink.hpp"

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
    return fmt::format("{},{:03d} {:<5} [run={} ws={} cmd={}] {} - {}", stamp, static_cast<int>(millis),
                       levelName(level), contextValue(context, "run"), contextValue(context, "ws"),
                       contextValue(context, "cmd"), loggerName, message);
}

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
        if (gzwrite(out, buffer.data(), static_cast<unsigned>(read)) != static_cast<int>(read)) {
            ok = false;
            break;
        }
    }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    if (!ok) throw support::IoError("Could not compress " + source.string() + " into " + target.string());
}

RollingGzipFileSink::RollingGzipFileSink(fs::path file, std::uint64_t rollBytes, int maxArchives)
    : file_(std::move(file)), rollBytes_(rollBytes), maxArchives_(maxArchives), nextRollAt_(rollBytes) {
    open();
}

RollingGzipFileSink::~RollingGzipFileSink() {
    if (out_ != nullptr) std::fclose(out_);
}

fs::path RollingGzipFileSink::archive(int index) const {
    return fs::path(file_.string() + "." + std::to_string(index) + ".gz");
}

void RollingGzipFileSink::open() {
    out_ = std::fopen(file_.c_str(), "ae");
    if (out_ == nullptr) throw support::IoError("workspace log appender did not start");
    std::error_code error;
    auto size = fs::file_size(file_, error);
    size_ = error ? 0 : size;
    nextRollAt_ = rollBytes_;
}

void RollingGzipFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (size_ >= nextRollAt_) rollOver();
    if (out_ == nullptr) open();
    std::string line = formatLogLine(msg.time, msg.level, LogContext::current(),
                                     std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
    line += support::kLineSeparator;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    size_ += line.size();
}

void RollingGzipFileSink::flush_() {
    if (out_ != nullptr) std::fflush(out_);
}

void RollingGzipFileSink::rollOver() {
    std::fclose(out_);
    out_ = nullptr;
    std::error_code ignored;
    fs::path staging = fs::path(archive(1).string() + ".tmp");
    try {
        gzipFile(file_, staging);
    } catch (const support::IoError&) {
        // The records stay in the active file; try again after another full size.
        fs::remove(staging, ignored);
        open();
        nextRollAt_ = size_ + rollBytes_;
        return;
    }
    fs::remove(archive(maxArchives_), ignored);
    for (int index = maxArchives_ - 1; index >= 1; --index) {
        if (fs::exists(archive(index), ignored)) fs::rename(archive(index), archive(index + 1), ignored);
    }
    fs::rename(staging, archive(1), ignored);
    fs::remove(file_, ignored);
    open();
}

}  // namespace vesk::infra

// Process-wide logging: Logging attaches the workspace log file (appender
// "VESK_LOG", level INFO) or detaches it, in which state every record is
// dropped; Logger is a named handle components write through; LogContext
// holds the per-thread run/ws/cmd values that each line shows. The three
// Logging operations are serialised on one lock; loggers are thread-safe.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace vesk::infra {

inline constexpr std::string_view kLogAppenderName = "VESK_LOG";

namespace Logging {
// Detaches the log file: nothing is logged until the next configure(logFile).
void configure();
// Attaches `logFile` unless it is attached already. A failure never stops the
// caller: logging stays off and a warning goes to the process's standard error.
void configure(const std::filesystem::path& logFile);
// The same reset as configure(); called when the process ends.
void close();
// The attached file, absent while nothing is logged.
std::optional<std::filesystem::path> currentLogFile();
}  // namespace Logging

class Logger {
public:
    explicit Logger(std::string name);

    bool isEnabled(spdlog::level::level_enum level) const;
    // Writes one record; an attached failure's trace follows the line.
    void log(spdlog::level::level_enum level, const std::exception_ptr& failure, std::string_view message) const;

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        write(spdlog::level::debug, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        write(spdlog::level::info, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) const {
        write(spdlog::level::warn, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(const std::exception_ptr& failure, fmt::format_string<Args...> format, Args&&... args) const {
        write(spdlog::level::warn, failure, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        write(spdlog::level::err, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(const std::exception_ptr& failure, fmt::format_string<Args...> format, Args&&... args) const {
        write(spdlog::level::err, failure, format, std::forward<Args>(args)...);
    }

private:
    template <class... Args>
    void write(spdlog::level::level_enum level, const std::exception_ptr& failure, fmt::format_string<Args...> format,
               Args&&... args) const {
        if (isEnabled(level)) log(level, failure, fmt::format(format, std::forward<Args>(args)...));
    }

    std::shared_ptr<spdlog::logger> logger_;
};

// The log context of the running thread. Constructing one installs the given
// values until it is destroyed, when the previous context returns.
class LogContext {
public:
    using Values = std::map<std::string, std::string>;

    explicit LogContext(Values values);
    ~LogContext();
    LogContext(const LogContext&) = delete;
    LogContext& operator=(const LogContext&) = delete;

    static Values current();

private:
    Values previous_;
};

}  // namespace vesk::infra

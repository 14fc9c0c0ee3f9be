// The workspace log as services see it, without the logging library: a
// Logger is a named handle that formats a record and hands it to the
// process's LogSink, the port infra implements and the composition root
// installs at start. Until a sink is installed every record is dropped.
// Loggers and sinks are thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vesk::app {

enum class LogLevel { debug, info, warn, error };

class LogSink {
public:
    LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    virtual ~LogSink() = default;

    // Whether a record of `level` from the logger `loggerName` would be written.
    virtual bool isEnabled(std::string_view loggerName, LogLevel level) const = 0;
    // One record; an attached failure's trace follows the line.
    virtual void write(std::string_view loggerName, LogLevel level, const std::exception_ptr& failure,
                       std::string_view message) const = 0;

    // The sink every Logger writes to from now on (nullptr: records are
    // dropped). It must live as long as anything may log.
    static void install(const LogSink* sink);
    static const LogSink* installed();
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::debug, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::info, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::warn, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(const std::exception_ptr& failure, fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::warn, failure, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::error, nullptr, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(const std::exception_ptr& failure, fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::error, failure, format, std::forward<Args>(args)...);
    }

private:
    // The text is formatted only for a record that will be written.
    template <class... Args>
    void write(LogLevel level, const std::exception_ptr& failure, fmt::format_string<Args...> format,
               Args&&... args) const {
        const LogSink* sink = LogSink::installed();
        if (sink != nullptr && sink->isEnabled(name_, level)) {
            sink->write(name_, level, failure, fmt::format(format, std::forward<Args>(args)...));
        }
    }

    std::string name_;
};

}  // namespace vesk::app

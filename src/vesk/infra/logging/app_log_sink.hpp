// The services' log port over this process's logging: each record goes
// through an infra Logger of the record's logger name, so the services' lines
// take the same appender, level and log context as every other line.
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/app/ports/log_sink.hpp"
#include "vesk/infra/logging/logging.hpp"

namespace vesk::infra {

class AppLogSink final : public app::LogSink {
public:
    bool isEnabled(std::string_view loggerName, app::LogLevel level) const override;
    void write(std::string_view loggerName, app::LogLevel level, const std::exception_ptr& failure,
               std::string_view message) const override;

private:
    // One per name, made on its first record; entries never move.
    const Logger& loggerNamed(std::string_view name) const;

    mutable std::mutex mutex_;
    mutable std::map<std::string, Logger, std::less<>> loggers_;
};

}  // namespace vesk::infra

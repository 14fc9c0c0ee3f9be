/*
 * Carries the services' log records into infra loggers: each call looks up or makes the logger of
 * that name under the mutex, then checks or writes outside it at the translated level.
 */
#include "vesk/infra/logging/app_log_sink.hpp"

namespace vesk::infra {

namespace {

spdlog::level::level_enum levelOf(app::LogLevel level) {
    switch (level) {
        case app::LogLevel::debug: return spdlog::level::debug;
        case app::LogLevel::info: return spdlog::level::info;
        case app::LogLevel::warn: return spdlog::level::warn;
        case app::LogLevel::error: return spdlog::level::err;
    }
    // A value outside the enum is logged as an error rather than lost.
    return spdlog::level::err;
}

}  // namespace

bool AppLogSink::isEnabled(std::string_view loggerName, app::LogLevel level) const {
    return loggerNamed(loggerName).isEnabled(levelOf(level));
}

void AppLogSink::write(std::string_view loggerName, app::LogLevel level, const std::exception_ptr& failure,
                       std::string_view message) const {
    loggerNamed(loggerName).log(levelOf(level), failure, message);
}

const Logger& AppLogSink::loggerNamed(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // std::less<> lets the map be searched by string_view, so a known name costs no string.
    auto found = loggers_.find(name);
    if (found == loggers_.end()) found = loggers_.emplace(std::string(name), Logger(std::string(name))).first;
    return found->second;
}

}  // namespace vesk::infra

/*
 * Routes every logger through one shared sink, to which the workspace file's appender can be
 * attached or detached while loggers stay in use. Attaching, detaching and asking for the current
 * file share one state under its mutex. A record passes the level check, gains the trace of its
 * failure if it has one, and goes to whatever the shared sink then holds. The log context is kept
 * apart, per thread, for the appender to read.
 */
#include "vesk/infra/logging/logging.hpp"

#include <cstdio>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include "vesk/infra/logging/failure_trace.hpp"
#include "vesk/infra/logging/rolling_gzip_file_sink.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;

namespace {

thread_local LogContext::Values threadContext;

// Every logger writes into this one sink; attaching the workspace file adds
// the appender to it, and a reset empties it, so records are dropped.
std::shared_ptr<spdlog::sinks::dist_sink_mt> rootSink() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

struct State {
    std::mutex mutex;
    std::optional<fs::path> file;
    std::shared_ptr<RollingGzipFileSink> appender;
};

State& state() {
    static State instance;
    return instance;
}

// Needs s.mutex held by the caller; it must not lock it itself, as std::mutex may not be locked
// twice by one thread.
void resetLocked(State& s) {
    rootSink()->set_sinks({});
    s.appender.reset();
    s.file.reset();
}

}  // namespace

namespace Logging {

void configure() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    resetLocked(s);
}

void configure(const fs::path& logFile) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fs::path target = fs::absolute(logFile).lexically_normal();
    // Attaching the same file again keeps its appender; the path was made absolute and normal
    // first, so logs/../a.log and a.log match.
    if (s.file && *s.file == target && s.appender) return;
    resetLocked(s);
    try {
        fs::create_directories(target.parent_path());
        auto appender = std::make_shared<RollingGzipFileSink>(target);
        appender->set_level(spdlog::level::info);
        rootSink()->set_sinks({appender});
        s.appender = appender;
        s.file = target;
    } catch (const std::exception& e) {
        // Undoes a half-done attach, so currentLogFile does not name a file after a failure.
        resetLocked(s);
        std::string message = support::isBlank(std::string_view(e.what())) ? "null" : e.what();
        std::fprintf(stderr, "Warning: Could not configure Vesk logging: %s\n", message.c_str());
        std::fflush(stderr);
    }
}

void close() { configure(); }

std::optional<fs::path> currentLogFile() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.file;
}

}  // namespace Logging

Logger::Logger(std::string name) : logger_(std::make_shared<spdlog::logger>(std::move(name), rootSink())) {
    logger_->set_level(spdlog::level::info);
    logger_->flush_on(spdlog::level::trace);
}

bool Logger::isEnabled(spdlog::level::level_enum level) const { return logger_->should_log(level); }

void Logger::log(spdlog::level::level_enum level, const std::exception_ptr& failure, std::string_view message) const {
    if (!isEnabled(level)) return;
    std::string text(message);
    if (failure) {
        text += support::kLineSeparator;
        text += FailureTrace::describe(failure);
    }
    logger_->log(level, spdlog::string_view_t(text.data(), text.size()));
}

// The old context must be saved before the new one replaces it. Nested contexts have to end in
// reverse order, on the thread that made them, for each to bring back the right one.
LogContext::LogContext(Values values) : previous_(threadContext) { threadContext = std::move(values); }

LogContext::~LogContext() { threadContext = std::move(previous_); }

LogContext::Values LogContext::current() { return threadContext; }

}  // namespace vesk::infra

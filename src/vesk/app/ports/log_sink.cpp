/*
 * Holds the process-wide sink pointer; the release store pairs with the acquire load, so loggers
 * see a fully constructed sink.
 */
#include "vesk/app/ports/log_sink.hpp"

#include <atomic>

namespace vesk::app {

namespace {

std::atomic<const LogSink*> installedSink{nullptr};

}  // namespace

void LogSink::install(const LogSink* sink) { installedSink.store(sink, std::memory_order_release); }

const LogSink* LogSink::installed() { return installedSink.load(std::memory_order_acquire); }

}  // namespace vesk::app

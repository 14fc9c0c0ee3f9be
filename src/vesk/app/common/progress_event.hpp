// One progress report of a long operation: message-only or counted.
// An immutable value once built; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

struct ProgressEvent {
    enum class WorkUnit { BYTES, FILES, CHUNKS };

    // Message-only event.
    explicit ProgressEvent(std::string message);
    // Counted event; throws InvalidArgument "Progress values are invalid" for
    // completed < 0 or total < -1 (total -1 = unknown).
    ProgressEvent(std::string message, std::optional<std::int64_t> completed, std::optional<std::int64_t> total,
                  std::optional<WorkUnit> unit);

    std::string message;
    std::optional<std::int64_t> completed;
    std::optional<std::int64_t> total;
    std::optional<WorkUnit> unit;

    static std::string_view unitName(WorkUnit unit);  // "bytes", "files", "chunks"
    bool operator==(const ProgressEvent&) const = default;
};

}  // namespace vesk::app

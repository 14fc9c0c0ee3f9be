/*
 * Builds progress events, refusing out-of-range counts at construction, and maps work units to
 * their display words.
 */
#include "vesk/app/common/progress_event.hpp"

#include <utility>

#include "vesk/support/errors.hpp"

namespace vesk::app {

ProgressEvent::ProgressEvent(std::string message) : message(std::move(message)) {}

ProgressEvent::ProgressEvent(std::string message, std::optional<std::int64_t> completed,
                             std::optional<std::int64_t> total, std::optional<WorkUnit> unit)
    : message(std::move(message)), completed(completed), total(total), unit(unit) {
    // An absent count passes unchecked; 0 of -1 is accepted, while -1 of 10 or 0 of -2 throws.
    if ((completed && *completed < 0) || (total && *total < -1)) {
        throw support::InvalidArgument("Progress values are invalid");
    }
}

std::string_view ProgressEvent::unitName(WorkUnit unit) {
    switch (unit) {
        case WorkUnit::BYTES: return "bytes";
        case WorkUnit::FILES: return "files";
        case WorkUnit::CHUNKS: return "chunks";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "bytes";
}

}  // namespace vesk::app

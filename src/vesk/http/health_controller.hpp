// "/health": a liveness answer with the process's uptime in whole seconds.
// Stateless: safe on every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vesk/support/json.hpp"

namespace vesk::http {

class HealthController {
public:
    struct HealthResponse {
        std::optional<std::string> status;
        std::int64_t uptime = 0;

        void writeJson(support::JsonWriter& json) const;
        // Reads the JSON form back; throws support::JsonParseError when it does not fit.
        static HealthResponse fromJson(const support::Json& json);
        bool operator==(const HealthResponse&) const = default;
    };

    HealthResponse health() const;

    // Milliseconds since the process started (not since the server started).
    static std::int64_t processUptimeMillis();
};

}  // namespace vesk::http

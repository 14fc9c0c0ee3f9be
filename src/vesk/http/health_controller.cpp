/*
 * Measures uptime on the steady clock from a moment fixed at load, and carries it with a status as
 * JSON in both directions. health() builds the answer, writeJson() writes it, and fromJson() reads
 * it back strictly.
 */
#include "vesk/http/health_controller.hpp"

#include <chrono>

namespace vesk::http {

namespace {

// Taken while the program loads, so it stands for the process start.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

void HealthController::HealthResponse::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("status", status);
    json.field("uptime", uptime);
    json.endObject();
}

// A missing key keeps its default: no status, uptime 0. A null status also reads as absent, but a
// null uptime throws, as does an unknown key.
HealthController::HealthResponse HealthController::HealthResponse::fromJson(const support::Json& json) {
    if (!json.is_object()) throw support::JsonParseError("health response must be an object");
    HealthResponse response;
    for (const auto& [key, value] : json.items()) {
        if (key == "status") {
            if (value.is_string()) response.status = value.get<std::string>();
            else if (!value.is_null()) throw support::JsonParseError("status must be a string");
        } else if (key == "uptime") {
            if (!value.is_number_integer()) throw support::JsonParseError("uptime must be an integer");
            response.uptime = value.get<std::int64_t>();
        } else {
            throw support::JsonParseError("unknown property: " + key);
        }
    }
    return response;
}

HealthController::HealthResponse HealthController::health() const {
    // Integer division drops the fraction: 1999 ms gives 1.
    return HealthResponse{"UP", processUptimeMillis() / 1000};
}

// Changes to the wall clock do not affect the steady clock, so uptime never runs backwards.
std::int64_t HealthController::processUptimeMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart)
        .count();
}

}  // namespace vesk::http

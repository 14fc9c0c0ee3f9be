// The records of the run endpoint: RunRequest, read strictly from the request
// body (unknown properties, duplicate keys and wrong shapes are refused), and
// RunResponse, the envelope every run request is answered with. Immutable
// values: safe to share between threads once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/renderable.hpp"
#include "vesk/support/json.hpp"

namespace vesk::http {

// The request body could not be read as a RunRequest.
class RunRequestBindingException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RunRequest {
    std::optional<std::string> command;
    std::vector<std::string> args;
    support::Json options = support::Json::object();  // option key -> JSON value
    support::Json global = support::Json::object();   // global key -> JSON value

    // Reads one request body. Throws support::JsonParseError for text that is
    // not JSON, RunRequestBindingException for JSON that does not fit.
    static RunRequest fromJson(std::string_view body);

    bool operator==(const RunRequest& other) const = default;
};

struct RunResponse {
    bool success = false;
    std::string requestId;
    std::int64_t durationMs = 0;
    int exitCode = 0;
    // The command's result; its JSON form is the response's `data`.
    std::shared_ptr<const app::Renderable> data;
    std::string stdoutText;
    std::string stderrText;
    std::optional<app::AppError> error;

    // Every property in order, absent ones as null. Fails as the result's
    // writeJson does when the result has no JSON form.
    std::string toJson() const;
};

}  // namespace vesk::http

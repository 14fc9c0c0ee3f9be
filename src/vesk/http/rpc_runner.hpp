// RpcRunner: runs one run request through the command runner with a captured
// invocation and builds its response envelope. Ordinary failures never
// escape: they become the envelope's error. Holds no mutable state, so any
// number of requests may run at once, each with its own invocation.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/invocation.hpp"
#include "vesk/http/run_request.hpp"

namespace vesk::http {

class RpcRunner {
public:
    // What runs an argument vector: CommandRunner::run in the program.
    using Execute = std::function<int(const std::vector<std::string>&, app::Invocation&)>;

    // `execute` is required (missing value "execute").
    explicit RpcRunner(Execute execute);

    // `request` is absent when the body was empty.
    RunResponse run(const std::optional<RunRequest>& request, const std::vector<std::string>& allowedCommands) const;

    // The response for a request that never ran.
    static RunResponse failure(const app::AppError& error);
    // INTERNAL_ERROR "Vesk could not complete the request. " + the failure's description.
    static app::AppError internalError(const std::exception_ptr& failure);
    // The failure's kind (without its namespaces) and, when it has one, ": " and its message.
    static std::string describe(const std::exception_ptr& failure);

private:
    Execute execute_;
};

}  // namespace vesk::http

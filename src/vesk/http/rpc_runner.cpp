/*
 * Turns one run request into a response envelope. The request is mapped to an argument vector, the
 * injected function executes it against a fresh capturing invocation, and the exit code, error,
 * result and captured text are gathered from there. What is thrown while mapping or executing ends
 * in the envelope: an AppException with its own error, anything else as a logged internal error.
 * The static helpers build the same kind of envelope for requests that fail before they get this
 * far.
 */
#include "vesk/http/rpc_runner.hpp"

#include <chrono>

#include "vesk/http/run_request_mapper.hpp"
#include "vesk/infra/logging/failure_trace.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::http {

namespace {

const infra::Logger& rpcLog() {
    static const infra::Logger logger("RpcRunner");
    return logger;
}

// Uses the steady clock, so a change of the system time during a command cannot distort its
// duration.
std::int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A refused request exits with 2, every other error with 1.
int exitCodeFor(const app::AppError& error) { return error.code == app::AppError::Code::INVALID_REQUEST ? 2 : 1; }

}  // namespace

// An empty function is refused here; otherwise it would fail only when a request is run.
RpcRunner::RpcRunner(Execute execute) : execute_(std::move(execute)) {
    if (!execute_) throw support::MissingValue("execute");
}

RunResponse RpcRunner::run(const std::optional<RunRequest>& request,
                           const std::vector<std::string>& allowedCommands) const {
    const std::int64_t start = monotonicNanos();
    RunResponse response;
    response.requestId = support::randomUuid();
    std::unique_ptr<app::Invocation> invocation = app::Invocation::captured();
    bool ran = false;
    try {
        if (!request) {
            throw app::AppException(app::AppError::Code::INVALID_REQUEST, "Request body is required.", std::nullopt);
        }
        std::vector<std::string> args = RunRequestMapper::toCommandArguments(*request, allowedCommands);
        // Set after the mapping and before the call: a refused request leaves `data` null, while a
        // command that throws midway still hands over the result its invocation holds.
        ran = true;
        response.exitCode = execute_(args, *invocation);
        response.error = invocation->error();
    } catch (const app::AppException& failure) {
        response.error = failure.error();
        response.exitCode = exitCodeFor(failure.error());
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        rpcLog().error(failure, "RPC request failed");
        response.error = internalError(failure);
        response.exitCode = 1;
    }
    if (ran) response.data = invocation->result();
    response.stdoutText = invocation->captured("stdout");
    response.stderrText = invocation->captured("stderr");
    // Exit code 1 is a failure even when the command recorded no error (a
    // `get` whose every target failed emits its result and returns 1).
    response.success = !response.error && response.exitCode != 1;
    // Integer division drops the fraction, so 1,999,999 ns count as 1 ms.
    response.durationMs = (monotonicNanos() - start) / 1'000'000;
    return response;
}

RunResponse RpcRunner::failure(const app::AppError& error) {
    RunResponse response;
    response.success = false;
    response.requestId = support::randomUuid();
    response.durationMs = 0;
    response.exitCode = exitCodeFor(error);
    response.error = error;
    return response;
}

app::AppError RpcRunner::internalError(const std::exception_ptr& failure) {
    return app::AppError(app::AppError::Code::INTERNAL_ERROR, "Vesk could not complete the request. " + describe(failure),
                         "Retry the request or inspect the Vesk logs.");
}

// Keeps the first line and cuts the namespaces from the part before the first ": ". A line
// "a::b::BadThing: no c::d" becomes "BadThing: no c::d", as scopes inside the message are left
// alone.
std::string RpcRunner::describe(const std::exception_ptr& failure) {
    std::string line = infra::FailureTrace::describe(failure);
    line = line.substr(0, line.find('\n'));
    std::size_t colon = line.find(": ");
    std::string kind = line.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : line.substr(colon);
    std::size_t lastScope = kind.rfind("::");
    if (lastScope != std::string::npos) kind = kind.substr(lastScope + 2);
    // A failure with an empty message would otherwise end in a bare ": ".
    if (rest == ": ") rest.clear();
    return kind + rest;
}

}  // namespace vesk::http

/*
 * Takes a request body to its JSON answer in two guarded stages. First runRequest parses the body
 * and passes it to the runner; what is thrown there becomes a failure envelope, an invalid request
 * if the body was unreadable and an internal error if not. Then run serialises the envelope and
 * falls back to an error answer if that fails. The runner is held by reference and must outlive
 * the controller.
 */
#include "vesk/http/run_controller.hpp"

#include <algorithm>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/failure_chain.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/text.hpp"

namespace vesk::http {

namespace {

const infra::Logger& controllerLog() {
    static const infra::Logger logger("RunController");
    return logger;
}

}  // namespace

RunController::RunController(const RpcRunner& rpcRunner) : rpcRunner_(rpcRunner) {}

// The list is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid. Names are matched whole: "project.list" is allowed, "project" alone is
// not.
const std::vector<std::string>& RunController::allowedCommands() {
    static const std::vector<std::string> commands = {
        "project.list",   "project.files", "project.show", "search.hybrid",  "search.lexical", "search.vector",
        "get",            "context.list",  "context.set",  "context.remove", "status",
    };
    return commands;
}

std::string RunController::run(std::string_view body) const {
    RunResponse response = runRequest(body);
    try {
        return response.toJson();
    } catch (...) {
        // A result without a JSON form: the command ran, but its answer cannot be sent.
        std::exception_ptr failure = std::current_exception();
        controllerLog().error(failure, "RPC request failed");
        // Without the result the second toJson writes `data` as null and does not call its
        // writeJson again. The request id, duration and captured output stay in the answer.
        response.data.reset();
        response.success = false;
        response.exitCode = 1;
        response.error = RpcRunner::internalError(failure);
        return response.toJson();
    }
}

RunResponse RunController::runRequest(std::string_view body) const {
    try {
        std::optional<RunRequest> request;
        // A blank body leaves the request absent, so the runner answers that a body is required
        // and no parse error arises.
        if (!support::isBlank(body)) request = RunRequest::fromJson(body);
        return rpcRunner_.run(request, allowedCommands());
    } catch (...) {
        return requestError(std::current_exception());
    }
}

RunResponse RunController::requestError(const std::exception_ptr& failure) const {
    // An unreadable body is the caller's mistake and gets no log entry; other failures are logged.
    if (isBindingFailure(failure)) {
        return RpcRunner::failure(app::AppError(app::AppError::Code::INVALID_REQUEST,
                                                "Invalid RPC request. " + RpcRunner::describe(failure)));
    }
    controllerLog().error(failure, "Unhandled HTTP request failure");
    return RpcRunner::failure(RpcRunner::internalError(failure));
}

bool RunController::isBindingFailure(const std::exception_ptr& failure) {
    const std::vector<std::exception_ptr> chain = app::failureChain(failure);
    return std::any_of(chain.begin(), chain.end(), [](const std::exception_ptr& link) {
        // Rethrowing is the way to learn the type behind an exception_ptr. The last handler keeps
        // unrelated types from escaping the search.
        try {
            std::rethrow_exception(link);
        } catch (const RunRequestBindingException&) {
            return true;
        } catch (const support::JsonParseError&) {
            return true;
        } catch (const support::Json::exception&) {
            return true;
        } catch (...) {
            return false;
        }
    });
}

}  // namespace vesk::http

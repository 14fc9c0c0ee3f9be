#include "vesk/http/run_controller.hpp"

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/text.hpp"

namespace vesk::http {

namespace {

const infra::Logger& controllerLog() {
    static const infra::Logger logger("RunController");
    return logger;
}

// Guards against a cause chain that loops back on itself.
constexpr int kMaxCauseDepth = 32;

}  // namespace

RunController::RunController(const RpcRunner& rpcRunner) : rpcRunner_(rpcRunner) {}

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
        if (!support::isBlank(body)) request = RunRequest::fromJson(body);
        return rpcRunner_.run(request, allowedCommands());
    } catch (...) {
        return requestError(std::current_exception());
    }
}

RunResponse RunController::requestError(const std::exception_ptr& failure) const {
    if (isBindingFailure(failure)) {
        return RpcRunner::failure(app::AppError(app::AppError::Code::INVALID_REQUEST,
                                                "Invalid RPC request. " + RpcRunner::describe(failure)));
    }
    controllerLog().error(failure, "Unhandled HTTP request failure");
    return RpcRunner::failure(RpcRunner::internalError(failure));
}

bool RunController::isBindingFailure(const std::exception_ptr& failure) {
    std::exception_ptr current = failure;
    for (int depth = 0; current && depth < kMaxCauseDepth; ++depth) {
        std::exception_ptr cause;
        try {
            std::rethrow_exception(current);
        } catch (const RunRequestBindingException&) {
            return true;
        } catch (const support::JsonParseError&) {
            return true;
        } catch (const support::Json::exception&) {
            return true;
        } catch (const app::AppException& e) {
            cause = e.cause();
        } catch (const std::nested_exception& e) {
            cause = e.nested_ptr();
        } catch (...) {
        }
        if (cause == current) break;
        current = cause;
    }
    return false;
}

}  // namespace vesk::http

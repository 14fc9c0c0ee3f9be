// RunController: the handler of POST "/api/run". Reads the body into a
// RunRequest, hands it with the fixed set of allowed commands to the
// RpcRunner and answers every request that reaches it with a RunResponse;
// unreadable requests get their own envelope. Stateless apart from the
// immutable command set: safe on every thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/http/rpc_runner.hpp"

namespace vesk::http {

class RunController {
public:
    explicit RunController(const RpcRunner& rpcRunner);

    // The response body (JSON) for one request body.
    std::string run(std::string_view body) const;
    RunResponse runRequest(std::string_view body) const;

    // The envelope for a failure raised while the request was read or handled.
    RunResponse requestError(const std::exception_ptr& failure) const;
    // Whether a failure, or any failure in its chain of causes, means that
    // the body could not be read as a request.
    static bool isBindingFailure(const std::exception_ptr& failure);

    // The eleven commands reachable through the endpoint.
    static const std::vector<std::string>& allowedCommands();

private:
    const RpcRunner& rpcRunner_;
};

}  // namespace vesk::http

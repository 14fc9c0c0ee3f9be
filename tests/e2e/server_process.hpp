// A `vesk server` process for end-to-end tests: started in the background on
// a free loopback port, waited for until it announces itself, asked to
// terminate when the test is done; plus a small raw HTTP/1.1 client whose
// requests go on the wire exactly as written (Host, paths and escapes
// included). Loopback only. One ServerProcess per test thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:`port`.
bool isListening(int port);

class ServerProcess {
public:
    // Runs `vesk <args>`; a "--port" argument is added unless `args` has one,
    // and the start is retried on another port when the chosen one was taken
    // in the meantime. Throws when the server does not announce itself.
    ServerProcess(const E2eHome& home, std::vector<std::string> args, const RunOptions& options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Whether the announcement line arrived (false: the process ended first).
    bool announced() const { return announced_; }

    // Sends SIGTERM (unless the process has ended), waits, and returns its
    // exit code; standard output and error are then complete.
    int terminate();
    // Waits for a process that ends by itself; returns its exit code.
    int wait();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Open descriptors and threads of the running process.
    int openDescriptors() const;
    int threads() const;

private:
    bool start(const E2eHome& home, const std::vector<std::string>& args, const RunOptions& options);
    void drain(bool untilEnd);

    int port_ = 0;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool announced_ = false;
    std::optional<int> exitCode_;
    std::string out_;
    std::string err_;
};

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lowerName) const;
};

// Sends `request` (a whole HTTP/1.1 request, "Connection: close" included)
// to 127.0.0.1:`port` and reads the answer until the server closes.
HttpAnswer rawRequest(int port, const std::string& request);

// A GET or POST with the server's own Host unless `headers` names one.
HttpAnswer httpGet(int port, const std::string& target, const std::map<std::string, std::string>& headers = {});
HttpAnswer httpPost(int port, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers = {{"Content-Type", "application/json"}});

}  // namespace vesk::e2e

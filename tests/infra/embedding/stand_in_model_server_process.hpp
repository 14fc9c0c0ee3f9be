// Runs the stand-in model server (tests/tools/stand_in_model_server.cpp) as a
// child process for one test: started with the given switches and a request
// record in a fresh temporary folder, ended when the object goes away (and by
// the kernel should the test process die first). One thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::testing {

class StandInModelServerProcess {
public:
    explicit StandInModelServerProcess(std::vector<std::string> switches = {});
    ~StandInModelServerProcess();
    StandInModelServerProcess(const StandInModelServerProcess&) = delete;
    StandInModelServerProcess& operator=(const StandInModelServerProcess&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string endpoint() const;
    // Each request received so far as "<path> <body>", oldest first.
    std::vector<std::string> requests() const;

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vesk::testing

/*
 * Starts a server executable as a child process and learns its port from the first line the child
 * prints into a pipe. The constructor returns only once that line has arrived, so endpoint() is
 * usable at once. The child is told to record into a file in the object's folder, which requests()
 * reads afresh on each call. The destructor kills and reaps the child before it deletes that
 * folder.
 */
#include "infra/embedding/stand_in_model_server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vesk::testing {

StandInModelServerProcess::StandInModelServerProcess(std::vector<std::string> switches) {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("vesk-stand-in-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    switches.insert(switches.begin(), {VESK_STAND_IN_MODEL_SERVER, "--record", (folder_ / "requests.txt").string()});

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Taken before the fork, so the child can tell that its parent died before prctl took effect:
    // getppid() then gives another pid.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& s : switches) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With this copy of the write end still open, a child that exits without a line would give no
    // end of file and the loop below would hang.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("stand-in model server did not start: " + line);
    // "PORT " is five characters long, so "PORT 8123" gives 8123.
    port_ = std::stoi(line.substr(5));
}

StandInModelServerProcess::~StandInModelServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string StandInModelServerProcess::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> StandInModelServerProcess::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "requests.txt", std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vesk::testing

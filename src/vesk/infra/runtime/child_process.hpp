// ChildProcess: one started child whose standard output and error arrive
// merged on one stream, with a standard input pipe that is never written.
// No child inherits any other descriptor of the program, and on Linux each
// child asks to be killed when the program dies (on Windows the job object
// does that). The POSIX and Windows halves live in child_process_posix.cpp and
// child_process_windows.cpp. All operations are thread-safe; readOutput is
// meant for one reader thread while others terminate or query the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::infra {

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `commandLine` (the executable's path, then its arguments) in
    // `workingDirectory`, with the program's environment plus `environment`
    // (which wins where names repeat). Throws IoError naming the executable
    // and the cause when the child cannot be started.
    static std::shared_ptr<ChildProcess> start(const std::vector<std::string>& commandLine,
                                               const std::filesystem::path& workingDirectory,
                                               const std::map<std::string, std::string>& environment = {});

    virtual long pid() const = 0;
    virtual bool isAlive() = 0;
    // True once the child has exited within `timeout`.
    virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
    // A polite request to end (SIGTERM); on Windows the same as kill().
    virtual void requestTermination() = 0;
    virtual void kill() = 0;

    // Whether this child holds the socket listening on 127.0.0.1:port, so a
    // health answer on that port is its own and not another program's. True
    // where the platform gives no way to tell.
    virtual bool listensOn(int port) = 0;

    // Blocks until output arrives; 0 at the end of the stream, on a read
    // failure, or once closeOutput() was called.
    virtual std::size_t readOutput(char* buffer, std::size_t size) = 0;
    // Wakes and ends the reader even while the child (or a grandchild that
    // kept the stream open) still runs.
    virtual void closeOutput() = 0;

protected:
    ChildProcess() = default;
};

// Whether a listening socket can be bound to 127.0.0.1:port right now
// (address reuse off, backlog 50); the socket is closed again at once.
bool canBindLoopbackPort(int port);

}  // namespace vesk::infra

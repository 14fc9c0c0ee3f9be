// ManagedProcesses: the local servers Vesk runs itself (the model server and
// the OCR server), at most one per kind. A server starts on the first request
// that needs it, counts as started once GET /health answers 200, is started
// again when found dead, and is stopped (terminate, 5 s grace, kill) by
// stopAll when the container stops. ensureRunning and stopAll hold one lock
// for their whole duration, so two first requests start one process; Vesk
// processes sharing a data directory take turns at choosing a port, each
// until its server listens, so they never collide with one another.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/infra/runtime/child_process.hpp"
#include "vesk/infra/runtime/output_tail.hpp"

namespace vesk::infra {

class LockFile;
class ManagedArtifacts;

class ManagedProcesses {
public:
    enum class ProcessKind { LLAMA, OCR };
    static std::string_view label(ProcessKind kind);

    // Everything needed to start one server.
    class Launch {
    public:
        // Throws MissingValue("workingDirectory") when the directory is absent.
        Launch(std::vector<std::string> commandLine, std::optional<std::filesystem::path> workingDirectory, int port,
               std::optional<std::filesystem::path> transientFile = std::nullopt,
               std::map<std::string, std::string> environment = {});

        const std::vector<std::string>& commandLine() const { return commandLine_; }
        const std::filesystem::path& workingDirectory() const { return workingDirectory_; }
        int port() const { return port_; }
        // Needed only while the server starts; deleted once it is ready, when
        // the start fails and when the process stops.
        const std::optional<std::filesystem::path>& transientFile() const { return transientFile_; }
        // Added to the program's environment; kept off the command line,
        // which other users of the machine can read.
        const std::map<std::string, std::string>& environment() const { return environment_; }

    private:
        std::vector<std::string> commandLine_;
        std::filesystem::path workingDirectory_;
        int port_;
        std::optional<std::filesystem::path> transientFile_;
        std::map<std::string, std::string> environment_;
    };

    using Launcher = std::function<Launch()>;

    // The fixed waits; tests shorten them.
    struct Timing {
        std::chrono::milliseconds readinessLimit = std::chrono::minutes(5);
        std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500);
        std::chrono::milliseconds healthTimeout = std::chrono::seconds(3);
        std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
        std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
        std::chrono::milliseconds killWait = std::chrono::seconds(2);
        std::chrono::milliseconds readerWait = std::chrono::milliseconds(250);
    };

    static constexpr int kOcrFirstPort = 9003;
    static constexpr int kOcrLastPort = 9020;

    // Throws MissingValue("artifacts") when `artifacts` is null.
    explicit ManagedProcesses(ManagedArtifacts* artifacts);
    ManagedProcesses(ManagedArtifacts* artifacts, Timing timing);
    ManagedProcesses(const ManagedProcesses&) = delete;
    ManagedProcesses& operator=(const ManagedProcesses&) = delete;
    // Stops what still runs; failures are dropped.
    ~ManagedProcesses();

    // The base URI ("http://127.0.0.1:<port>") of a ready server of `kind`.
    // A live process is reused without a health request; otherwise
    // `launcher` runs (under the lock) and its server is started and waited
    // for. Every failure arrives as an AppException.
    std::string ensureRunning(ProcessKind kind, const Launcher& launcher);
    std::string ensureOcrEndpoint();
    Launch ocrLaunch();
    void stopAll();

    // The first port of [first, last] that can be bound on 127.0.0.1; throws
    // IoError "No managed runtime port is available in first..last".
    static int findAvailablePort(int first, int last);

    const Timing& timing() const { return timing_; }

    // One GET of endpoint + "/health"; ready means status 200 exactly.
    bool isEndpointReady(const std::string& endpoint) const;

private:
    struct RunningProcess {
        std::shared_ptr<ChildProcess> process;
        std::string endpoint;
        std::optional<std::filesystem::path> transientFile;
        std::shared_ptr<OutputTail> output;
    };

    // `portTurn` (when held) is released once the child listens on its port.
    RunningProcess startManagedProcess(ProcessKind kind, const Launch& launch, std::unique_ptr<LockFile>& portTurn);
    void waitForServerReady(ProcessKind kind, ChildProcess& process, int port, const std::string& endpoint,
                            OutputTail& output);
    void logUnexpectedExit(ProcessKind kind, RunningProcess& running);
    void stopManagedProcess(ProcessKind kind);
    void terminateProcess(ChildProcess& process);

    ManagedArtifacts* artifacts_;
    Timing timing_;
    std::mutex mutex_;
    std::map<ProcessKind, RunningProcess> processes_;  // iterated in kind order
};

}  // namespace vesk::infra

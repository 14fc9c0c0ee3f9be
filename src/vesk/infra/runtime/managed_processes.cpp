#include "vesk/infra/runtime/managed_processes.hpp"

#include <system_error>
#include <thread>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/locking/lock_file.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/infra/runtime/managed_runtime_http.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace {

const Logger& log() {
    static const Logger logger("vesk.runtime.ManagedProcesses");
    return logger;
}

constexpr std::string_view kStartHint = "Run `vesk system pull`, then retry.";
// A server that lost its port to another program between our probe and its
// own bind is started again on a fresh port this many times in all.
constexpr int kStartAttempts = 16;
// How often a start waiting for another Vesk's server to take its port looks
// again, and how often a starting child is checked for its listening socket.
constexpr auto kPortTurnPoll = std::chrono::milliseconds(10);

// Vesk processes sharing a data directory choose ports and start servers one
// at a time, each until its server listens: a probe is a brief bind, and
// without turns one process's probe or its server's bind makes another's
// server fail on a port that looks free a moment later, which is
// indistinguishable from the server's own failure.
std::unique_ptr<LockFile> takePortTurn(const std::filesystem::path& dataDirectory) {
    std::unique_ptr<LockFile> lock;
    try {
        lock = std::make_unique<LockFile>(dataDirectory / "managed-ports.lock");
        while (!lock->tryLockByte(0)) std::this_thread::sleep_for(kPortTurnPoll);
    } catch (const support::IoError&) {
        return nullptr;  // no data directory yet: the start fails on its own artifacts
    }
    return lock;
}

// The child exited before it answered its health check.
class StartupExit : public support::IoError {
public:
    using support::IoError::IoError;
};

std::string startupFailure(const std::string& message, const OutputTail& output) {
    const std::string tail = support::strip(output.snapshot());
    return tail.empty() ? message : message + "\n" + tail;
}

void deleteFileQuietly(const std::optional<std::filesystem::path>& file) {
    if (!file) return;
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
}

}  // namespace

std::string_view ManagedProcesses::label(ProcessKind kind) {
    return kind == ProcessKind::LLAMA ? "llama" : "ocr";
}

ManagedProcesses::Launch::Launch(std::vector<std::string> commandLine,
                                 std::optional<std::filesystem::path> workingDirectory, int port,
                                 std::optional<std::filesystem::path> transientFile,
                                 std::map<std::string, std::string> environment)
    : commandLine_(std::move(commandLine)),
      workingDirectory_(support::requireValue(workingDirectory, "workingDirectory")),
      port_(port),
      transientFile_(std::move(transientFile)),
      environment_(std::move(environment)) {
    if (commandLine_.empty()) throw support::InvalidArgument("Launch command line must not be empty");
}

ManagedProcesses::ManagedProcesses(ManagedArtifacts* artifacts) : ManagedProcesses(artifacts, Timing{}) {}

ManagedProcesses::ManagedProcesses(ManagedArtifacts* artifacts, Timing timing)
    : artifacts_(artifacts), timing_(timing) {
    if (artifacts_ == nullptr) throw support::MissingValue("artifacts");
}

ManagedProcesses::~ManagedProcesses() {
    try {
        stopAll();
    } catch (...) {
        // Destruction must not fail; the children die with the program anyway.
    }
}

std::string ManagedProcesses::ensureRunning(ProcessKind kind, const Launcher& launcher) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(kind);
    if (found != processes_.end()) {
        if (found->second.process->isAlive()) return found->second.endpoint;
        logUnexpectedExit(kind, found->second);
    }
    stopManagedProcess(kind);
    try {
        for (int attempt = 1;; ++attempt) {
            std::unique_ptr<LockFile> portTurn = takePortTurn(artifacts_->dataDirectory());
            const Launch launch = launcher();
            try {
                RunningProcess running = startManagedProcess(kind, launch, portTurn);
                std::string endpoint = running.endpoint;
                log().info("Managed runtime {} ready at {} (pid {})", label(kind), endpoint, running.process->pid());
                processes_.emplace(kind, std::move(running));
                return endpoint;
            } catch (const StartupExit&) {
                // Only a port that another process holds explains the exit;
                // any other exit is the server's own failure and is reported.
                if (canBindLoopbackPort(launch.port()) || attempt >= kStartAttempts) throw;
                log().warn("Managed runtime {} lost port {} to another program; starting again", label(kind),
                           launch.port());
            }
        }
    } catch (const app::AppException&) {
        throw;
    } catch (...) {
        stopManagedProcess(kind);
        throw app::AppException(app::AppError::Code::OPERATION_FAILED,
                                "Managed runtime could not start: " + std::string(label(kind)),
                                std::string(kStartHint), std::current_exception());
    }
}

std::string ManagedProcesses::ensureOcrEndpoint() {
    return ensureRunning(ProcessKind::OCR, [this] { return ocrLaunch(); });
}

ManagedProcesses::Launch ManagedProcesses::ocrLaunch() {
    const std::filesystem::path executable = artifacts_->ensurePresent({"rapidocr"}).at("rapidocr");
    const int port = findAvailablePort(kOcrFirstPort, kOcrLastPort);
    return Launch({executable.string(), "serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
                  executable.parent_path(), port);
}

int ManagedProcesses::findAvailablePort(int first, int last) {
    for (int port = first; port <= last; ++port) {
        if (canBindLoopbackPort(port)) return port;
    }
    throw support::IoError("No managed runtime port is available in " + std::to_string(first) + ".." +
                           std::to_string(last));
}

bool ManagedProcesses::isEndpointReady(const std::string& endpoint) const {
    // Made outside the guard below: a missing HTTP library is an error to
    // report, not a server that is merely not ready yet.
    const std::shared_ptr<ManagedRuntimeHttp::Client> client = ManagedRuntimeHttp::newClient(timing_.connectTimeout);
    try {
        // Connecting is bounded by the connect time-out, the answer by the health time-out.
        const ManagedRuntimeHttp::Response response = ManagedRuntimeHttp::get(
            client.get(), endpoint, "/health", timing_.connectTimeout + timing_.healthTimeout);
        return response.statusCode == 200;
    } catch (...) {
        return false;
    }
}

ManagedProcesses::RunningProcess ManagedProcesses::startManagedProcess(ProcessKind kind, const Launch& launch,
                                                                       std::unique_ptr<LockFile>& portTurn) {
    std::shared_ptr<ChildProcess> process;
    try {
        process = ChildProcess::start(launch.commandLine(), launch.workingDirectory(), launch.environment());
        std::shared_ptr<OutputTail> output = OutputTail::capture(process, label(kind));
        std::string endpoint = "http://127.0.0.1:" + std::to_string(launch.port());
        if (portTurn) {
            // Another Vesk may probe once our child holds its port, or once it is gone.
            const auto limit = std::chrono::steady_clock::now() + timing_.readinessLimit;
            while (process->isAlive() && !process->listensOn(launch.port()) &&
                   std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(kPortTurnPoll);
            }
            if (process->isAlive()) portTurn.reset();
        }
        waitForServerReady(kind, *process, launch.port(), endpoint, *output);
        deleteFileQuietly(launch.transientFile());
        return RunningProcess{std::move(process), std::move(endpoint), launch.transientFile(), std::move(output)};
    } catch (...) {
        if (process) terminateProcess(*process);
        deleteFileQuietly(launch.transientFile());
        throw;
    }
}

void ManagedProcesses::waitForServerReady(ProcessKind kind, ChildProcess& process, int port,
                                          const std::string& endpoint, OutputTail& output) {
    const auto deadline = std::chrono::steady_clock::now() + timing_.readinessLimit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw support::IoError(startupFailure(
                "Managed runtime readiness check timed out: " + std::string(label(kind)), output));
        }
        if (!process.isAlive()) {
            output.awaitCompletion(timing_.readerWait);
            throw StartupExit(
                startupFailure("Managed runtime exited during startup: " + std::string(label(kind)), output));
        }
        // A 200 counts only from our own child: another program (such as a
        // second Vesk starting its server at the same moment) may answer on
        // the port our child then fails to bind.
        if (isEndpointReady(endpoint) && process.isAlive() && process.listensOn(port)) return;
        std::this_thread::sleep_for(timing_.pollInterval);
    }
}

void ManagedProcesses::logUnexpectedExit(ProcessKind kind, RunningProcess& running) {
    if (running.process->isAlive()) return;
    running.output->awaitCompletion(timing_.readerWait);
    const std::string tail = support::strip(running.output->snapshot());
    if (tail.empty()) {
        log().warn("Managed runtime {} exited; restarting", label(kind));
    } else {
        log().warn("Managed runtime {} exited; restarting. Last output:\n{}", label(kind), tail);
    }
}

void ManagedProcesses::stopAll() {
    std::lock_guard lock(mutex_);
    for (ProcessKind kind : {ProcessKind::LLAMA, ProcessKind::OCR}) stopManagedProcess(kind);
}

void ManagedProcesses::stopManagedProcess(ProcessKind kind) {
    auto found = processes_.find(kind);
    if (found == processes_.end()) return;
    RunningProcess running = std::move(found->second);
    processes_.erase(found);
    log().info("Stopping managed runtime {} (pid {})", label(kind), running.process->pid());
    terminateProcess(*running.process);
    deleteFileQuietly(running.transientFile);
}

void ManagedProcesses::terminateProcess(ChildProcess& process) {
    if (process.isAlive()) {
        process.requestTermination();
        if (!process.waitFor(timing_.stopGrace)) {
            process.kill();
            process.waitFor(timing_.killWait);
        }
    }
    process.closeOutput();
}

}  // namespace vesk::infra

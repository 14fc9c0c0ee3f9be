// ConverterProcess: the platform part of the converter runner. Starts one
// converter with an empty standard input and its standard output and error
// going into two existing files, waits for it and ends it together with
// anything it started. POSIX: a process group of its own, a bound on its
// data, death with the program (ConverterLifetime). Windows: a job object of
// its own, and no handle of the program but the two files and NUL inherited.
// One instance belongs to one call; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::infra {

class ConverterProcess {
public:
    struct Launch {
        // The executable's absolute path, then its arguments; each element is
        // one argument, no shell.
        std::vector<std::string> command;
        std::optional<std::filesystem::path> workingDirectory;  // the program's own when absent
        std::filesystem::path stdoutFile;
        std::filesystem::path stderrFile;
        std::uint64_t memoryLimit = 0;  // bytes of private writable memory
    };

    // Throws support::InvalidArgument for an empty command, and
    // support::IoError "Cannot run program \"<executable>\": <reason>" when
    // the converter cannot be started.
    static std::unique_ptr<ConverterProcess> start(const Launch& launch);

    // Ends whatever is left of the converter at once.
    virtual ~ConverterProcess() = default;

    // Waits up to `timeout` for the converter to exit. Then its exit code, the
    // platform's value as a signed 32-bit number (POSIX: 128 plus the signal
    // for a signal), once everything it left running is ended too. After the
    // time-out: the converter is stopped, given `stopGrace` to end, then ended
    // with all it started, and the answer is absent.
    std::optional<std::int32_t> awaitExit(std::chrono::milliseconds timeout, std::chrono::milliseconds stopGrace);

    virtual long pid() const = 0;

protected:
    ConverterProcess() = default;
    ConverterProcess(const ConverterProcess&) = delete;
    ConverterProcess& operator=(const ConverterProcess&) = delete;

    virtual bool waitExited(std::chrono::milliseconds timeout) = 0;
    // The polite stop (POSIX: SIGTERM to the group; Windows has none, so an immediate end).
    virtual void requestStop() = 0;
    // Ends everything of the converter that still runs and collects its exit code.
    virtual std::int32_t finish() = 0;
};

}  // namespace vesk::infra

// VeskApplication: the process entry. Repairs the argument vector on Windows,
// ties child processes to the program, decides whether the run is
// interactive, starts the component container and hands the arguments to the
// CommandRunner, whose result becomes the exit code; reports start and
// shutdown failures. Static operations only; called on the main thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/invocation.hpp"
#include "vesk/exec/component_container.hpp"

namespace vesk::exec {

class VeskApplication {
public:
    using ComponentSetup = std::function<void(ComponentContainer&)>;

    VeskApplication() = delete;

    // The process entry; returns the code the process exits with.
    static int main(int argc, char** argv);
    // Everything between argument repair and exit, on the process's streams.
    static int run(const std::vector<std::string>& args);
    // The same with the invocation and the component registration given.
    static int run(const std::vector<std::string>& args, app::Invocation& invocation, const ComponentSetup& setup);

    // Whether traces are wanted before the command line is parsed:
    // VESK_VERBOSE is "1", or "-v"/"--verbose" comes before any "--".
    static bool verboseRequested(const std::vector<std::string>& args);
    // Reports a start or shutdown failure as INTERNAL_ERROR; returns 1.
    static int reportInternalFailure(app::Invocation& invocation, const std::vector<std::string>& args,
                                     std::string_view message, std::string_view remediation,
                                     const std::exception_ptr& failure);
    // `fallback`, then a blank and the failure's message when it has one.
    static std::string failureMessage(const std::exception_ptr& failure, std::string_view fallback);
    // Both standard input and standard output are terminals.
    static bool isInteractive();
};

}  // namespace vesk::exec

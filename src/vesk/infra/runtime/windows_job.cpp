/*
 * Installation takes a lock, returns if a job is already held, and otherwise looks up the Kernel32
 * functions, then creates, configures and joins the job in that order. The handle is stored in a
 * static variable after all steps have succeeded, so a failed attempt leaves it null and a later
 * call tries again. On other platforms installation is an empty function.
 */
#include "vesk/infra/runtime/windows_job.hpp"

#ifdef _WIN32
#include <exception>
#include <mutex>
#include <string>

#include "vesk/support/errors.hpp"
#endif

namespace vesk::infra::WindowsJob {

#ifdef _WIN32
namespace {
// Guards job, making the null check and the creation one step, so two threads cannot both install.
std::mutex installLock;
HANDLE job = nullptr;  // kept for the life of the process; Windows closes it at exit

template <class Fn>
Fn kernel32Function(HMODULE kernel32, const char* name) {
    // A null module is treated like a missing symbol and is reported under the name being looked
    // up.
    FARPROC function = kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, name);
    if (function == nullptr) throw support::IoError(std::string("Kernel32 symbol not found: ") + name);
    // Through the generic function type, which the compiler accepts as a cast target without warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(function));
}
}  // namespace

Kernel32Functions lookupKernel32Functions() {
    // GetModuleHandleW adds no reference to the module, so there is nothing to release.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    Kernel32Functions functions;
    functions.createJobObject = kernel32Function<decltype(functions.createJobObject)>(kernel32, "CreateJobObjectW");
    functions.setInformationJobObject =
        kernel32Function<decltype(functions.setInformationJobObject)>(kernel32, "SetInformationJobObject");
    functions.getCurrentProcess = kernel32Function<decltype(functions.getCurrentProcess)>(kernel32, "GetCurrentProcess");
    functions.assignProcessToJobObject =
        kernel32Function<decltype(functions.assignProcessToJobObject)>(kernel32, "AssignProcessToJobObject");
    return functions;
}

HANDLE createKillOnCloseJob(const Kernel32Functions& functions) {
    HANDLE created = functions.createJobObject(nullptr, nullptr);
    if (created == nullptr) throw support::IoError("CreateJobObjectW failed");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // The limit is set before the process joins. From then on, closing the last handle ends the
    // processes in the job, this one included, which is why the handle must stay open.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!functions.setInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(created);
        throw support::IoError("SetInformationJobObject failed");
    }
    if (!functions.assignProcessToJobObject(created, functions.getCurrentProcess())) {
        // The process has not joined the job at this point, so closing the handle does not end it.
        CloseHandle(created);
        throw support::IoError("AssignProcessToJobObject failed");
    }
    return created;
}

void installForCurrentProcess() {
    std::lock_guard lock(installLock);
    if (job != nullptr) return;
    try {
        job = createKillOnCloseJob(lookupKernel32Functions());
    } catch (const support::IoError&) {
        // These errors already name the function that failed; other exceptions are wrapped below
        // with the cause nested inside.
        throw;
    } catch (...) {
        std::throw_with_nested(support::IoError("Could not create Windows job object"));
    }
}
#else
void installForCurrentProcess() {}
#endif

}  // namespace vesk::infra::WindowsJob

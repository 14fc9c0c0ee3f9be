#include "vesk/infra/runtime/windows_job.hpp"

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <string>

#include "vesk/support/errors.hpp"
#endif

namespace vesk::infra::WindowsJob {

#ifdef _WIN32
namespace {
std::mutex installLock;
HANDLE job = nullptr;  // kept for the life of the process; Windows closes it at exit

template <class Fn>
Fn kernel32Function(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC function = kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, name);
    if (function == nullptr) throw support::IoError(std::string("Kernel32 symbol not found: ") + name);
    return reinterpret_cast<Fn>(function);
}
}  // namespace

void installForCurrentProcess() {
    std::lock_guard lock(installLock);
    if (job != nullptr) return;
    using CreateJobFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR);
    using SetInformationFn = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
    using CurrentProcessFn = HANDLE(WINAPI*)();
    using AssignFn = BOOL(WINAPI*)(HANDLE, HANDLE);
    auto createJob = kernel32Function<CreateJobFn>("CreateJobObjectW");
    auto setInformation = kernel32Function<SetInformationFn>("SetInformationJobObject");
    auto currentProcess = kernel32Function<CurrentProcessFn>("GetCurrentProcess");
    auto assign = kernel32Function<AssignFn>("AssignProcessToJobObject");
    HANDLE created = createJob(nullptr, nullptr);
    if (created == nullptr) throw support::IoError("CreateJobObjectW failed");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!setInformation(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(created);
        throw support::IoError("SetInformationJobObject failed");
    }
    if (!assign(created, currentProcess())) {
        CloseHandle(created);
        throw support::IoError("AssignProcessToJobObject failed");
    }
    job = created;
}
#else
void installForCurrentProcess() {}
#endif

}  // namespace vesk::infra::WindowsJob

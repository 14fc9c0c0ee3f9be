// WindowsJob: on Windows, puts the process into a kill-on-close job object so
// that no child process outlives the program; elsewhere it does nothing.
// Serialised; installs at most once per process.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::infra::WindowsJob {

// Throws IoError naming the Windows function that failed.
void installForCurrentProcess();

#ifdef _WIN32
// The four Kernel32 functions the installation calls, looked up by name at
// run time so that a missing one is a clear failure instead of a load error.
struct Kernel32Functions {
    HANDLE(WINAPI* createJobObject)(LPSECURITY_ATTRIBUTES, LPCWSTR) = nullptr;
    BOOL(WINAPI* setInformationJobObject)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD) = nullptr;
    HANDLE(WINAPI* getCurrentProcess)() = nullptr;
    BOOL(WINAPI* assignProcessToJobObject)(HANDLE, HANDLE) = nullptr;
};

// Throws IoError "Kernel32 symbol not found: <name>".
Kernel32Functions lookupKernel32Functions();

// Creates the kill-on-close job with `functions`, puts the current process in
// it and returns its handle; on failure closes what it made and throws.
HANDLE createKillOnCloseJob(const Kernel32Functions& functions);
#endif

}  // namespace vesk::infra::WindowsJob

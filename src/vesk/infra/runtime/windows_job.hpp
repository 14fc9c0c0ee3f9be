// WindowsJob: on Windows, puts the process into a kill-on-close job object so
// that no child process outlives the program; elsewhere it does nothing.
// Serialised; installs at most once per process.
#pragma once

namespace vesk::infra::WindowsJob {

// Throws IoError naming the Windows function that failed.
void installForCurrentProcess();

}  // namespace vesk::infra::WindowsJob

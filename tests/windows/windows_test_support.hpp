// Shared pieces of the Windows tests: the test program doubles as the helper
// child that the tests start (see windows_test_main.cpp for its modes).
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vesk/infra/runtime/child_process.hpp"
#include "vesk/support/windows_api.hpp"

namespace vesk::windows_test {

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

// The full path of the running test program, as UTF-8.
std::string selfPath();

// Everything the child writes until its output ends or `limit` passes.
std::string readAll(infra::ChildProcess& child, std::chrono::milliseconds limit = std::chrono::seconds(30));
// One line of the child's output, without its line end.
std::string readLine(infra::ChildProcess& child);

// Runs `commandLine` with CreateProcessW directly (no quoting of ours) and
// returns its standard output.
std::string runRaw(const std::wstring& commandLine);

// Closes this program's `write` end of a pipe, then returns everything
// written into it until every other holder of a write end is gone; closes
// `read` too.
std::string drainPipe(HANDLE read, HANDLE write);

// The exit code Windows records for a process this program still holds.
DWORD exitCodeOf(long pid);

int runHelper(int argc, char** argv);

}  // namespace vesk::windows_test

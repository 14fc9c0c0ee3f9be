// The Windows test program. Started with a first argument of the form
// "--helper-..." it is the child that a test starts instead of a test runner.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "vesk/infra/runtime/windows_command_line.hpp"
#include "vesk/infra/runtime/windows_job.hpp"
#include "windows_test_support.hpp"

namespace vesk::windows_test {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string selfPath() {
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return support::utf8FromUtf16(buffer);
}

std::string readAll(infra::ChildProcess& child, std::chrono::milliseconds limit) {
    auto reader = std::async(std::launch::async, [&child] {
        std::string out;
        char buffer[4096];
        while (std::size_t count = child.readOutput(buffer, sizeof buffer)) out.append(buffer, count);
        return out;
    });
    if (reader.wait_for(limit) != std::future_status::ready) {
        child.kill();
        reader.wait();
        throw std::runtime_error("the child's output did not end in time");
    }
    return reader.get();
}

std::string readLine(infra::ChildProcess& child) {
    std::string line;
    char c = 0;
    while (child.readOutput(&c, 1) == 1 && c != '\n') {
        if (c != '\r') line += c;
    }
    return line;
}

std::string drainPipe(HANDLE read, HANDLE write) {
    CloseHandle(write);
    std::string text;
    char buffer[64];
    DWORD count = 0;
    while (ReadFile(read, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
    CloseHandle(read);
    return text;
}

std::string runRaw(const std::wstring& commandLine) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::wstring line = commandLine;
    PROCESS_INFORMATION info{};
    std::wstring application = support::utf16FromUtf8(selfPath());
    BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &startup, &info);
    CloseHandle(write);
    if (!created) {
        CloseHandle(read);
        throw std::runtime_error("CreateProcessW failed");
    }
    std::string out;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(read, buffer, sizeof buffer, &count, nullptr) && count > 0) out.append(buffer, count);
    WaitForSingleObject(info.hProcess, 30000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    CloseHandle(read);
    return out;
}

DWORD exitCodeOf(long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) throw std::runtime_error("OpenProcess failed");
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string variable(const char* name) {
    std::wstring value(32768, L'\0');
    DWORD length = GetEnvironmentVariableW(support::utf16FromUtf8(name).c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return "<unset>";
    value.resize(length);
    return support::utf8FromUtf16(value);
}

}  // namespace

// Helper modes:
//   --helper-arguments ARGS...   prints, per argument, "raw <hex>" of what main
//                                received and then "fixed <hex>" of the repaired vector
//   --helper-exit CODE           ends with that exit code
//   --helper-output SIZE         writes SIZE bytes "o" to standard output, then "e" to error
//   --helper-sleep               sleeps for a minute
//   --helper-variable NAME       prints the variable's value
//   --helper-directory           prints the current directory
//   --helper-write-handle VALUE  writes "leak" to the handle with that value, if it has one
//   --helper-input               prints the kind of its standard input ("char" for
//                                NUL) and how many bytes it could read from it
//   --helper-commit MIB          prints "committed" when it can commit that much memory, else "refused"
//   --helper-leave-child         starts a sleeping child, prints its pid and exits at once
//   --helper-job yes|no          (with "yes" joins the job object), starts a sleeping
//                                child, prints its pid and sleeps
int runHelper(int argc, char** argv) {
    const std::string mode = argv[1];
    if (mode == "--helper-arguments") {
        // The mode itself is one of the arguments, as the wide command line holds it too.
        std::vector<std::string> received(argv + 1, argv + argc);
        std::vector<std::string> fixed = infra::WindowsCommandLine::arguments(received);
        for (std::size_t i = 1; i < received.size(); ++i) print("raw " + hex(received[i]));
        for (std::size_t i = 1; i < fixed.size(); ++i) print("fixed " + hex(fixed[i]));
        return 0;
    }
    if (mode == "--helper-exit") ExitProcess(static_cast<UINT>(std::stoul(argv[2], nullptr, 0)));
    if (mode == "--helper-output") {
        // Standard output and error both, through the one merged stream.
        const std::size_t size = std::stoul(argv[2]);
        std::string block(size, 'o');
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
        std::fputs("e\n", stderr);
        return 0;
    }
    if (mode == "--helper-sleep") {
        Sleep(60000);
        return 0;
    }
    if (mode == "--helper-variable") {
        print(variable(argv[2]));
        return 0;
    }
    if (mode == "--helper-directory") {
        std::wstring directory(32768, L'\0');
        directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
        print(support::utf8FromUtf16(directory));
        return 0;
    }
    if (mode == "--helper-write-handle") {
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(argv[2])));
        DWORD flags = 0;
        if (GetHandleInformation(handle, &flags) && GetFileType(handle) == FILE_TYPE_PIPE) {
            DWORD written = 0;
            WriteFile(handle, "leak", 4, &written, nullptr);
            print("wrote");
        } else {
            print("no such handle");
        }
        return 0;
    }
    if (mode == "--helper-input") {
        const DWORD kind = GetFileType(GetStdHandle(STD_INPUT_HANDLE));
        std::size_t total = 0;
        char buffer[256];
        while (std::size_t count = std::fread(buffer, 1, sizeof buffer, stdin)) total += count;
        print(std::string(kind == FILE_TYPE_CHAR ? "char" : kind == FILE_TYPE_PIPE ? "pipe" : "other") + " " +
              std::to_string(total));
        return 0;
    }
    if (mode == "--helper-commit") {
        const SIZE_T size = static_cast<SIZE_T>(std::stoull(argv[2])) << 20;
        void* block = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        print(block != nullptr ? "committed" : "refused");
        return 0;
    }
    if (mode == "--helper-leave-child") {
        auto child = infra::ChildProcess::start({selfPath(), "--helper-sleep"}, ".");
        print(std::to_string(child->pid()));
        ExitProcess(0);  // without the destructor, which would end the child
    }
    if (mode == "--helper-job") {
        if (std::string(argv[2]) == "yes") {
            infra::WindowsJob::installForCurrentProcess();
            infra::WindowsJob::installForCurrentProcess();  // a second call changes nothing
        }
        auto child = infra::ChildProcess::start({selfPath(), "--helper-sleep"}, ".");
        print(std::to_string(child->pid()));
        Sleep(60000);
        return 0;
    }
    std::fprintf(stderr, "unknown helper mode %s\n", mode.c_str());
    return 2;
}

}  // namespace vesk::windows_test

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--helper-", 9) == 0) {
        try {
            return vesk::windows_test::runHelper(argc, argv);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "helper failed: %s\n", failure.what());
            return 3;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

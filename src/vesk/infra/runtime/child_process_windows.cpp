// Windows children: CreateProcessW with an explicit list of inheritable
// handles (the two pipe ends only), so no other handle of the program leaks
// into a child. The kill-on-close job object of the process entry makes sure
// no child outlives the program.
#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/infra/runtime/child_process.hpp"
#include "vesk/infra/runtime/windows_command_line.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/windows_api.hpp"

namespace vesk::infra {

namespace {

// The number is the calling thread's last error code at the moment this runs: step "CreatePipe"
// with code 5 gives "CreatePipe failed (5)".
std::string lastError(const char* step) { return std::string(step) + " failed (" + std::to_string(GetLastError()) + ")"; }

// One running child with the parent's ends of its two pipes. A reader blocked in readOutput() is
// woken from another thread by closeOutput(), through the closed_ event.
class WindowsChildProcess final : public ChildProcess {
public:
    WindowsChildProcess(PROCESS_INFORMATION info, support::WindowsHandle input, support::WindowsHandle output)
        : process_(info.hProcess), thread_(info.hThread), pid_(info.dwProcessId), input_(std::move(input)),
          output_(std::move(output)) {}

    // The body runs before the members are destroyed, so process_ is still open here. It does not
    // wait for the child to be gone.
    ~WindowsChildProcess() override {
        if (isAlive()) TerminateProcess(process_.get(), 1);
    }

    long pid() const override { return static_cast<long>(pid_); }
    // A zero time-out only polls. WAIT_TIMEOUT means the process object is not signalled, so the
    // child still runs; any other result, a failed wait included, counts as not alive.
    bool isAlive() override { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    bool waitFor(std::chrono::milliseconds timeout) override {
        return WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    }
    // Console servers have no portable polite stop; both end the child at once.
    void requestTermination() override { kill(); }
    // TerminateProcess returns before the child has ended, so a caller that needs it gone calls
    // waitFor() afterwards. The child's exit code is 1.
    void kill() override {
        if (isAlive()) TerminateProcess(process_.get(), 1);
    }

    bool listensOn(int) override { return true; }

    // Blocks until some bytes arrive and returns their count; 0 means the end, a failed read or
    // closeOutput(). One reader at a time: every call uses the same readDone_ event.
    std::size_t readOutput(char* buffer, std::size_t size) override {
        if (WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0) return 0;
        OVERLAPPED request{};
        // ReadFile resets this event when it starts the operation, so a signal left by the
        // previous read does not end this wait early.
        request.hEvent = readDone_.get();
        DWORD count = 0;
        if (!ReadFile(output_.get(), buffer, static_cast<DWORD>(size), nullptr, &request)) {
            if (GetLastError() != ERROR_IO_PENDING) return 0;  // the child's end is closed
            // With both events set, the wait reports the lower index, so a finished read wins over
            // closing and its bytes are still returned.
            HANDLE events[2] = {readDone_.get(), closed_.get()};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                // Cancelling is only a request: until the read has really ended, the system may
                // write to `buffer` and to `request`, which lives on this stack frame. The waiting
                // call below must therefore come before the return.
                CancelIoEx(output_.get(), &request);
                GetOverlappedResult(output_.get(), &request, &count, TRUE);  // the buffer is ours again
                return 0;
            }
        }
        // The read has finished by now, at once or through readDone_, so no wait is needed. The
        // count is taken here because ReadFile was given no counter.
        return GetOverlappedResult(output_.get(), &request, &count, FALSE) ? count : 0;
    }

    // The event stays set, so a reader that comes after it ends at once too.
    void closeOutput() override { SetEvent(closed_.get()); }

private:
    support::WindowsHandle process_;
    support::WindowsHandle thread_;
    DWORD pid_;
    // Nothing in this class writes to it, but holding it open keeps the child's standard input
    // from reaching end of file.
    support::WindowsHandle input_;
    support::WindowsHandle output_;
    support::WindowsHandle readDone_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    support::WindowsHandle closed_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// The output pipe: a named pipe, since only those can be read with a wait
// that closeOutput() can end. The name is unique to this process and the
// single instance is taken by the child's end at once.
void createOutputPipe(SECURITY_ATTRIBUTES& inheritable, support::WindowsHandle& parentEnd, support::WindowsHandle& childEnd) {
    // Atomic, as children may be started from several threads. The first pipe of process 4120 is
    // named "vesk-output-4120-1", the next one "vesk-output-4120-2".
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\vesk-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++serial);
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail when the name already exists. The null
    // security attributes keep this end from being inherited.
    HANDLE read = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   65536, 0, nullptr);
    if (read == INVALID_HANDLE_VALUE) throw support::IoError(lastError("CreateNamedPipeW"));
    parentEnd = support::WindowsHandle(read);
    // Opened without FILE_FLAG_OVERLAPPED, so the child gets an ordinary blocking handle as its
    // standard output.
    HANDLE write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (write == INVALID_HANDLE_VALUE) throw support::IoError(lastError("CreateFileW"));
    childEnd = support::WindowsHandle(write);
}

}  // namespace

// The first element of `commandLine` is also the program to run. childIn and childOut belong to
// this function and go when it returns: a copy of childOut kept here would stop readOutput() from
// seeing the end after the child exits.
std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& commandLine,
                                                  const std::filesystem::path& workingDirectory,
                                                  const std::map<std::string, std::string>& environment) {
    if (commandLine.empty()) throw support::InvalidArgument("Command line must not be empty");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) throw support::IoError(lastError("CreatePipe"));
    support::WindowsHandle childIn(inRead), parentIn(inWrite);
    support::WindowsHandle parentOut, childOut;
    createOutputPipe(inherit, parentOut, childOut);
    // CreatePipe made both ends inheritable; only the child's end may stay so.
    SetHandleInformation(parentIn.get(), HANDLE_FLAG_INHERIT, 0);

    // This first call is expected to fail: it only reports how many bytes a list with one
    // attribute needs.
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeBuffer(attributeSize);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
        throw support::IoError(lastError("InitializeProcThreadAttributeList"));
    }
    // The attribute list keeps a pointer to this array, not a copy, so the array must live until
    // the list is deleted after CreateProcessW.
    HANDLE inherited[2] = {childIn.get(), childOut.get()};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        throw support::IoError(lastError("UpdateProcThreadAttribute"));
    }
    // `cb` must hold the size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT
    // below. Standard error shares the output pipe, so readOutput() delivers both streams mixed.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childIn.get();
    startup.StartupInfo.hStdOutput = childOut.get();
    startup.StartupInfo.hStdError = childOut.get();
    startup.lpAttributeList = attributes;

    // A Unicode environment block: the program's own variables with `environment` on top.
    // Windows names are case-insensitive: "Path" from the program and "PATH"
    // from `environment` are one variable, and the latter wins.
    struct CaseInsensitive {
        bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
    };
    std::map<std::wstring, std::wstring, CaseInsensitive> variables;
    if (LPWCH block = GetEnvironmentStringsW()) {
        // The block is a run of zero-terminated strings ended by an empty one. For "=C:=C:\work"
        // the search from index 1 finds the '=' at index 3: name "=C:", value "C:\work".
        for (LPWCH entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            std::wstring text(entry);
            std::size_t equals = text.find(L'=', 1);  // names like "=C:" start with '='
            if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : environment) {
        std::wstring key = support::utf16FromUtf8(name);
        // Assigning to an existing entry would keep its old spelling. Erasing first turns the
        // program's "Path" into the caller's "PATH".
        variables.erase(key);
        variables.emplace(std::move(key), support::utf16FromUtf8(value));
    }
    std::wstring environmentBlock;
    // Each entry ends with a zero and one more closes the block: A=1 and B=2 become
    // "A=1\0B=2\0\0".
    for (const auto& [name, value] : variables) environmentBlock += name + L"=" + value + L'\0';
    environmentBlock += L'\0';

    std::wstring line = support::utf16FromUtf8(WindowsCommandLine::join(commandLine));
    std::wstring application = support::utf16FromUtf8(commandLine.front());
    std::wstring directory = workingDirectory.wstring();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, hence the mutable line.data(). Inheritance
    // must be TRUE for the handle list to work; the list then narrows it to the two pipe ends.
    BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                  environmentBlock.data(), directory.c_str(),
                                  &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(attributes);
    if (!created) throw support::IoError("Cannot start " + commandLine.front() + ": " + lastError("CreateProcessW"));
    return std::make_shared<WindowsChildProcess>(info, std::move(parentIn), std::move(parentOut));
}

// Tests a port by really binding and listening on it, then frees it again. True means the port was
// free at that moment; it is not reserved.
bool canBindLoopbackPort(int port) {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (port < 1 || port > 65535) return false;
    // Not inheritable, so a child started meanwhile cannot keep the probed port open.
    SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (probe == INVALID_SOCKET) return false;
    BOOL exclusive = TRUE;
    // Must be set before bind. It keeps the probe from sharing the port with another socket, which
    // would make a used port look free.
    setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(probe, 50) == 0;
    closesocket(probe);
    return ok;
}

}  // namespace vesk::infra

#endif  // _WIN32

// Windows converters: CreateProcessW with only NUL and the two capture files
// inheritable, started suspended and put into a kill-on-close job object of
// their own before they run, so that ending the job ends the tool and all it
// started, as a process group does elsewhere.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <string>

#include "vesk/infra/extraction/converter_process.hpp"
#include "vesk/infra/runtime/windows_command_line.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/windows_api.hpp"

namespace vesk::infra {

namespace {

// Turns a Windows error code into one line: the system's own text without its trailing line break
// and full stop, then the number. On an English system code 2 gives "The system cannot find the
// file specified (error 2)"; a code without a text gives just "error" and the number.
std::string systemMessage(DWORD error) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of a buffer it allocates in
    // text, hence the cast and the LocalFree below. When it fails, length is 0 and text stays
    // null, which gives an empty message.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    const std::string code = "error " + std::to_string(error);
    if (message.empty()) return code;
    return support::utf8FromUtf16(message) + " (" + code + ")";
}

// Bounds: TerminateProcess is asynchronous; an ended tool lets go of the
// capture files within this time.
constexpr DWORD kEndWait = 5000;

// One started tool, held by its process handle and, where there is one, its job. requestStop,
// finish and the destructor share end(), which may run more than once, so a stop followed by
// finish is fine.
class WindowsConverterProcess final : public ConverterProcess {
public:
    WindowsConverterProcess(support::WindowsHandle process, support::WindowsHandle job, DWORD pid)
        : process_(std::move(process)), job_(std::move(job)), pid_(pid) {}

    ~WindowsConverterProcess() override {
        if (!finished_) end();
    }

    long pid() const override { return static_cast<long>(pid_); }

protected:
    bool waitExited(std::chrono::milliseconds timeout) override {
        // Negative timeouts become 0, a plain poll. Long ones stop at INFINITE - 1, about 49 days,
        // because INFINITE itself would make the wait endless.
        const long long wait = std::max<long long>(0, std::min<long long>(timeout.count(), INFINITE - 1));
        return WaitForSingleObject(process_.get(), static_cast<DWORD>(wait)) == WAIT_OBJECT_0;
    }
    void requestStop() override { end(); }
    std::int32_t finish() override {
        // Called even after a normal exit, so that helper processes the tool left running in the
        // job do not outlive it.
        end();
        finished_ = true;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return -1;
        // Exit codes are unsigned here, so those of crashed tools turn negative: 0xC0000005 comes
        // back as -1073741819. A tool ended by end() reports 1.
        return static_cast<std::int32_t>(code);
    }

private:
    // The job ends the tool and whatever it started; without one, the tool alone.
    // A tool that exited already keeps its own exit code.
    void end() {
        if (job_) TerminateJobObject(job_.get(), 1);
        // A zero wait only asks whether the tool still runs. This covers the case without a job;
        // TerminateProcess is skipped once the tool is seen to have exited.
        if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), kEndWait);
    }

    support::WindowsHandle process_;
    // May be empty. Its handle is the only one to the job, so closing it ends whatever is still
    // inside.
    support::WindowsHandle job_;
    DWORD pid_;
    bool finished_ = false;
};

support::WindowsHandle openInheritable(const std::wstring& path, DWORD access, const char* what) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // OPEN_EXISTING means the capture files must have been created before start is called. Sharing
    // read, write and delete lets others read or remove them while the tool still holds its copies
    // of the handles.
    support::WindowsHandle handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) throw support::IoError(std::string("Could not open ") + what + ": " + systemMessage(GetLastError()));
    return handle;
}

// A job that ends every process in it when its handle closes, with the
// memory bound of each. Absent when Windows refuses one: the tool then runs
// without the bound and only it is ended.
support::WindowsHandle createJob(std::uint64_t memoryLimit) {
    support::WindowsHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A limit of 0 means no bound. The bound counts for each process by itself: with 1 GiB, a tool
    // and one helper may commit 1 GiB each.
    if (memoryLimit > 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(memoryLimit);
    }
    // Both settings go in with one call. If it fails the job is dropped, as it would not end its
    // processes when its handle closes.
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
    return job;
}

}  // namespace

std::unique_ptr<ConverterProcess> ConverterProcess::start(const Launch& launch) {
    if (launch.command.empty()) throw support::InvalidArgument("A managed extraction command needs an executable");
    const std::string& executable = launch.command.front();
    auto failure = [&executable](const std::string& reason) {
        return support::IoError("Cannot run program \"" + executable + "\": " + reason);
    };
    support::WindowsHandle input = openInheritable(L"NUL", GENERIC_READ, "NUL");
    support::WindowsHandle output = openInheritable(launch.stdoutFile.wstring(), GENERIC_WRITE, "the capture files");
    support::WindowsHandle error = openInheritable(launch.stderrFile.wstring(), GENERIC_WRITE, "the capture files");

    SIZE_T attributeSize = 0;
    // The first call is expected to fail: with a null list it only reports the bytes that a list
    // with one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::string attributeBuffer(attributeSize, '\0');
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
        throw failure("InitializeProcThreadAttributeList: " + systemMessage(GetLastError()));
    }
    // Declared only once the list is initialised, since just such a list may be deleted. It is
    // destroyed before attributeBuffer, whose memory the list lives in.
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeList() { DeleteProcThreadAttributeList(list); }
    } attributeList{attributes};
    // Inheritance is switched on for the process creation below, which would otherwise pass on
    // every inheritable handle of this program, such as the capture files of another conversion
    // starting at the same moment. The list narrows it to these three.
    HANDLE inherited[3] = {input.get(), output.get(), error.get()};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        throw failure("UpdateProcThreadAttribute: " + systemMessage(GetLastError()));
    }
    STARTUPINFOEXW startup{};
    // The size of the extended structure, not of the inner StartupInfo;
    // EXTENDED_STARTUPINFO_PRESENT requires it.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = attributes;

    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring line = support::utf16FromUtf8(WindowsCommandLine::join(launch.command));
    const std::wstring application = support::utf16FromUtf8(executable);
    const std::wstring directory = launch.workingDirectory ? launch.workingDirectory->wstring() : std::wstring();
    PROCESS_INFORMATION info{};
    // The executable is passed as the application name, so Windows does not search PATH for it.
    // Without a working directory the tool gets the current one of this program, and the null
    // environment hands on this program's variables.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        nullptr, launch.workingDirectory ? directory.c_str() : nullptr, &startup.StartupInfo, &info)) {
        throw failure(systemMessage(GetLastError()));
    }
    support::WindowsHandle process(info.hProcess);
    support::WindowsHandle thread(info.hThread);
    // In the job before its first instruction, so nothing it starts escapes.
    support::WindowsHandle job = createJob(launch.memoryLimit);
    // On failure the tool still runs, but without the memory bound, and end() then reaches only
    // the tool itself.
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    // ResumeThread returns the earlier suspend count, or -1 on failure. The tool would then stay
    // suspended for good, so it is ended here. The error is saved first because the calls in
    // between can overwrite it.
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD resumeError = GetLastError();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), kEndWait);
        throw failure("ResumeThread: " + systemMessage(resumeError));
    }
    // The thread handle and this program's handles to NUL and the capture files close on return;
    // the tool keeps its inherited copies.
    return std::make_unique<WindowsConverterProcess>(std::move(process), std::move(job), info.dwProcessId);
}

}  // namespace vesk::infra

#endif  // _WIN32

/*
 * Runs real child processes through ConverterProcess and checks what a caller can observe: exit
 * code, captured output, inherited handles, limits and clean-up. Commands start with selfPath(),
 * and a "--helper-..." argument then picks how the child behaves; the missing-program test is the
 * exception. The fixture gives each test fresh capture files, launch() builds the request, and
 * run() starts it and waits. Tests then read the captured text back, often just its first line,
 * which may hold a result word or the pid of a grandchild. Those pids go to processEnded(), which
 * shows whether a whole process tree is gone.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vesk/infra/extraction/converter_process.hpp"
#include "vesk/support/errors.hpp"
#include "windows_test_support.hpp"

namespace vesk::windows_test {
namespace {

namespace fs = std::filesystem;
using infra::ConverterProcess;
using std::chrono::milliseconds;

// Text without a line end comes back whole, because substr accepts npos as a length, and empty
// text stays empty. The pid polling below relies on that to mean "nothing printed yet".
std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string contents(const fs::path& file) {
    // Binary mode keeps "\r\n" as two bytes, which the exact comparisons below count on. A file
    // that cannot be opened reads as empty.
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool processEnded(long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;  // gone altogether
    // Termination is asynchronous, so this allows ten seconds for the end instead of sampling the
    // state once; a process still running after that gives false.
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Two empty capture files in a folder of the test's own, as the runner makes them.
class ConverterProcessWindowsTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two test runs at the same time apart. Tests within one run share
        // the name, one after the other, so TearDown has to empty it.
        folder_ = fs::temp_directory_path() / ("vesk-converter-test-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(folder_);
        // The assignment inside the argument sets the member and names the file to create; the
        // temporary stream closes at the end of the statement, so no handle of the test stays open
        // on it.
        std::ofstream(out_ = folder_ / "out.stdout");
        std::ofstream(err_ = folder_ / "err.stderr");
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload does not throw, so a file still held open cannot turn a passed
        // test into a failure.
        fs::remove_all(folder_, ignored);
    }

    ConverterProcess::Launch launch(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), selfPath());
        // No working directory is given, and the memory limit is 4 GiB (4 << 30 = 4294967296). The
        // shift needs the 64-bit type, as that value does not fit in 32 bits.
        return {arguments, std::nullopt, out_, err_, std::uint64_t{4} << 30};
    }
    // An empty result means the 60 seconds ran out, so comparing with an exit code also fails on a
    // hung child. The process object is a temporary and is destroyed once awaitExit has returned.
    std::optional<std::int32_t> run(std::vector<std::string> arguments) const {
        return ConverterProcess::start(launch(std::move(arguments)))->awaitExit(std::chrono::seconds(60),
                                                                                std::chrono::seconds(5));
    }

    fs::path folder_;
    fs::path out_;
    fs::path err_;
};

TEST_F(ConverterProcessWindowsTest, ExitCodesReadAsSignedThirtyTwoBitNumbers) {
    const struct {
        const char* code;
        std::int32_t expected;
    } cases[] = {{"0", 0}, {"2", 2}, {"255", 255}, {"0xC0000005", -1073741819}, {"0xFFFFFFFF", -1}};
    for (const auto& c : cases) EXPECT_EQ(run({"--helper-exit", c.code}), c.expected) << c.code;
}

TEST_F(ConverterProcessWindowsTest, OutputAndErrorLandWholeInTheirOwnFiles) {
    const std::size_t size = 3 * 1024 * 1024;
    ASSERT_EQ(run({"--helper-output", std::to_string(size)}), 0);
    const std::string output = contents(out_);
    EXPECT_EQ(output.size(), size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(output == std::string(size, 'o')) << "the output file holds more or other than the output";
    // The child's C runtime writes "\n" as "\r\n" on a text-mode stream.
    EXPECT_EQ(contents(err_), "e\r\n");
}

TEST_F(ConverterProcessWindowsTest, StandardInputIsNulAndEndsAtOnce) {
    ASSERT_EQ(run({"--helper-input"}), 0);
    EXPECT_EQ(firstLine(contents(out_)), "char 0");
}

TEST_F(ConverterProcessWindowsTest, ArgumentsReachTheToolUnchanged) {
    // Each entry strains a different quoting rule: blanks, quotes, a backslash at the end or
    // before a quote, shell characters and UTF-8. The empty string must still arrive as an
    // argument of its own.
    const std::vector<std::string> arguments = {"a b", "\"quoted\"", "trailing\\", "back\\\"slash", "", "&|<>^%PATH%",
                                                "caf\xc3\xa9"};
    std::vector<std::string> command = {"--helper-arguments"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(run(command), 0);
    // What the tool's wide command line splits into; its ANSI argv would lose
    // the characters outside the code page, which the repair recovers.
    std::string expected;
    for (const std::string& argument : arguments) expected += "fixed " + hex(argument) + "\r\n";
    const std::string output = contents(out_);
    // Skips whatever the child prints before its first "fixed " line. The comparison then runs to
    // the end of the output, so a surplus, lost or reordered argument fails too.
    const std::size_t fixed = output.find("fixed ");
    ASSERT_NE(fixed, std::string::npos) << output;
    EXPECT_EQ(output.substr(fixed), expected);
}

TEST_F(ConverterProcessWindowsTest, ToolRunsInTheGivenDirectoryOrInherited) {
    const fs::path directory = folder_ / L"work dir caf\u00e9";
    fs::create_directories(directory);
    for (bool given : {true, false}) {
        ConverterProcess::Launch request = launch({"--helper-directory"});
        if (given) request.workingDirectory = directory;
        ASSERT_EQ(ConverterProcess::start(request)->awaitExit(std::chrono::seconds(60), std::chrono::seconds(5)), 0);
        const fs::path seen = support::utf16FromUtf8(firstLine(contents(out_)));
        // Both sides are made canonical so that two spellings of the same folder compare equal.
        EXPECT_EQ(fs::weakly_canonical(seen), fs::weakly_canonical(given ? directory : fs::current_path()))
            << "given " << given;
        // Emptied between the passes, so the second cannot read the directory printed by the
        // first.
        std::ofstream(out_, std::ios::trunc);
    }
}

TEST_F(ConverterProcessWindowsTest, TimeOutEndsTheToolAndWhatItStarted) {
    auto process = ConverterProcess::start(launch({"--helper-job", "no"}));
    // The tool has started its own sleeping child once it printed the pid.
    std::string pid;
    // Polls for at most 300 x 100 ms, or 30 seconds. Timing out the tool before it has a child
    // would leave the last check with nothing to prove.
    for (int attempt = 0; attempt < 300 && pid.empty(); ++attempt) {
        pid = firstLine(contents(out_));
        if (pid.empty()) Sleep(100);
    }
    ASSERT_FALSE(pid.empty()) << "the tool printed no pid";
    const auto started = std::chrono::steady_clock::now();
    // The empty optional is the time-out result. The two durations add up to 5.2 seconds, well
    // inside the 30 allowed below.
    EXPECT_EQ(process->awaitExit(milliseconds(200), std::chrono::seconds(5)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the stop waited for the sleep";
    EXPECT_TRUE(processEnded(process->pid())) << "the tool";
    EXPECT_TRUE(processEnded(std::stol(pid))) << "the tool's child";
}

TEST_F(ConverterProcessWindowsTest, ChildrenLeftRunningEndWithTheTool) {
    ASSERT_EQ(run({"--helper-leave-child"}), 0);
    const std::string pid = firstLine(contents(out_));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(processEnded(std::stol(pid)));
}

TEST_F(ConverterProcessWindowsTest, DestroyingARunningProcessEndsIt) {
    // Copied out of the block, since the process object no longer exists when the check runs.
    long pid = 0;
    {
        auto process = ConverterProcess::start(launch({"--helper-sleep"}));
        pid = process->pid();
    }
    EXPECT_TRUE(processEnded(pid));
}

// Wine's ntdll exports this function and Windows' own does not. ntdll is loaded in every process,
// so the module handle is there to ask.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(ConverterProcessWindowsTest, MemoryOfTheToolIsBounded) {
    const struct {
        const char* mib;
        const char* expected;
    } cases[] = {{"64", "committed"}, {"1024", "refused"}};
    // The child exits with 0 whether or not it got the memory; only its first output line tells
    // the outcomes apart. 64 MiB fits under the 256 MiB limit and 1024 MiB does not.
    for (const auto& c : cases) {
        ConverterProcess::Launch request = launch({"--helper-commit", c.mib});
        request.memoryLimit = std::uint64_t{256} << 20;
        ASSERT_EQ(ConverterProcess::start(request)->awaitExit(std::chrono::seconds(60), std::chrono::seconds(5)), 0);
        const std::string seen = firstLine(contents(out_));
        if (underWine() && std::string(c.expected) == "refused") {
            // Wine accepts a job's memory limit but does not enforce it.
            EXPECT_EQ(seen, "committed") << "Wine enforces the job memory limit now: drop this exception";
            std::printf("note: Wine does not enforce the job memory limit; only its acceptance was tested\n");
            continue;
        }
        EXPECT_EQ(seen, c.expected) << c.mib << " MiB under a 256 MiB bound";
    }
}

TEST_F(ConverterProcessWindowsTest, StartFailureNamesTheExecutable) {
    const std::string missing = "C:\\no\\such\\converter.exe";
    ConverterProcess::Launch request = launch({});
    request.command = {missing, "--version"};
    try {
        ConverterProcess::start(request);
        FAIL() << "started a missing program";
    } catch (const support::IoError& failure) {
        const std::string message = failure.what();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(message.rfind("Cannot run program \"" + missing + "\": ", 0), 0u) << message;
        EXPECT_NE(message.find("(error "), std::string::npos) << message;
    }
    // An empty command is the caller's mistake and has its own exception type, unlike a program
    // that cannot be started.
    request.command.clear();
    EXPECT_THROW(ConverterProcess::start(request), support::InvalidArgument);
}

// An inheritable pipe end of the parent; a tool that received it writes
// "wrote" into its output file. The plain CreateProcessW control shows the
// check can see a leak at all.
TEST_F(ConverterProcessWindowsTest, ToolInheritsOnlyNulAndTheCaptureFiles) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    // CreatePipe made both ends inheritable; after this only the write end can pass to a child.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    // An inherited handle has the same numeric value in the child, so the number is enough for the
    // child to try it.
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(write));

    ASSERT_EQ(run({"--helper-write-handle", value}), 0);
    EXPECT_EQ(firstLine(contents(out_)), "no such handle");
    const std::string control = runRaw(L"vesk --helper-write-handle " + support::utf16FromUtf8(value));

    // Read after both children have run: a single "leak" is the control's, and a second would have
    // come from the tool.
    const std::string leaked = drainPipe(read, write);
    EXPECT_EQ(firstLine(control), "wrote") << "a child with inheritance saw no handle: the check proves nothing";
    EXPECT_EQ(leaked, "leak") << "only the control child may have written";
}

}  // namespace
}  // namespace vesk::windows_test

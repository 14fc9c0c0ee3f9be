/*
 * Checks ChildProcess against real Windows processes. Most tests start the program that selfPath()
 * names with a `--helper-...` argument that picks the child's behaviour, then judge it by its
 * output, its exit code or whether it still runs. Where output matters it is read to the end
 * before any wait for the exit. The last test probes loopback ports through Winsock instead.
 * winsock2.h has to precede windows.h, which otherwise pulls in the older winsock.h with clashing
 * declarations.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "vesk/infra/runtime/child_process.hpp"
#include "vesk/support/errors.hpp"
#include "windows_test_support.hpp"

namespace vesk::windows_test {
namespace {

using infra::ChildProcess;

// Cuts at "\r" or "\n", so the child's text-mode line ends do not matter; a text without either
// comes back whole.
std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

TEST(ChildProcessWindowsTest, ExitCodesReachWindowsUnchanged) {
    // 0xC0000005 is the status of an access violation. It shows that all 32 bits survive: cut to
    // eight bits it would read 5.
    const unsigned long codes[] = {0, 7, 255, 0xC0000005};
    for (unsigned long code : codes) {
        auto child = ChildProcess::start({selfPath(), "--helper-exit", std::to_string(code)}, ".");
        ASSERT_TRUE(child->waitFor(std::chrono::seconds(30))) << code;
        EXPECT_FALSE(child->isAlive());
        EXPECT_EQ(exitCodeOf(child->pid()), code);
    }
}

TEST(ChildProcessWindowsTest, KillAndTerminationRequestEndTheChildAtOnce) {
    for (bool polite : {false, true}) {
        auto child = ChildProcess::start({selfPath(), "--helper-sleep"}, ".");
        EXPECT_TRUE(child->isAlive());
        // The wait has to time out: it proves the child was still running, so its end below comes
        // from the stop request.
        EXPECT_FALSE(child->waitFor(std::chrono::milliseconds(100)));
        if (polite) child->requestTermination();
        else child->kill();
        ASSERT_TRUE(child->waitFor(std::chrono::seconds(10))) << "polite " << polite;
        EXPECT_FALSE(child->isAlive());
        EXPECT_EQ(exitCodeOf(child->pid()), 1u);
        child->kill();  // a second stop of an ended child is harmless
    }
}

TEST(ChildProcessWindowsTest, OutputAndErrorArriveWholeOnOneStream) {
    const std::size_t size = 3 * 1024 * 1024;  // far beyond the pipe's buffer
    auto child = ChildProcess::start({selfPath(), "--helper-output", std::to_string(size)}, ".");
    // Drain the pipe before waiting for the exit, since a child blocked on a full pipe cannot end.
    // Expected are 3145728 times 'o' and then "e\r\n", 3145731 bytes in all.
    const std::string output = readAll(*child);
    // The child's C runtime writes "\n" as "\r\n" on a text-mode stream.
    const std::string expected = std::string(size, 'o') + "e\r\n";
    EXPECT_EQ(output.size(), expected.size());
    // EXPECT_TRUE instead of EXPECT_EQ keeps megabytes out of a failure message, which shows only
    // the last eight bytes in hex.
    EXPECT_TRUE(output == expected) << "the output differs; it ends in "
                                    << hex(output.substr(output.size() < 8 ? 0 : output.size() - 8));
    EXPECT_TRUE(child->waitFor(std::chrono::seconds(10)));
}

TEST(ChildProcessWindowsTest, ClosingTheOutputWakesABlockedReader) {
    auto child = ChildProcess::start({selfPath(), "--helper-sleep"}, ".");
    auto reader = std::async(std::launch::async, [&child] {
        char buffer[64];
        return child->readOutput(buffer, sizeof buffer);
    });
    Sleep(300);  // the reader is inside ReadFile by now
    child->closeOutput();
    // Note the result before the kill, because the child's end would wake the reader as well. The
    // kill then has to come before any wait without a limit, or a stuck reader would hang the
    // test.
    const bool woke = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    child->kill();
    reader.wait();
    EXPECT_TRUE(woke) << "the reader stayed blocked until the child was killed";
    EXPECT_EQ(reader.get(), 0u);
    char buffer[8];
    EXPECT_EQ(child->readOutput(buffer, sizeof buffer), 0u) << "a later read after the close";
}

// An inheritable pipe end of the parent; a child that received it can write
// "leak" through it. A plain CreateProcessW with inheritance shows the check
// can see a leak at all.
TEST(ChildProcessWindowsTest, ChildInheritsOnlyItsTwoPipeHandles) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    // Leaves the write end as the only inheritable one of the pair.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    // An inherited handle has the same value in the child as in the parent, so the number alone is
    // enough to try it there.
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(write));

    auto child = ChildProcess::start({selfPath(), "--helper-write-handle", value}, ".");
    EXPECT_EQ(firstLine(readAll(*child)), "no such handle");
    ASSERT_TRUE(child->waitFor(std::chrono::seconds(10)));
    const std::string control = runRaw(L"vesk --helper-write-handle " + support::utf16FromUtf8(value));

    const std::string leaked = drainPipe(read, write);
    EXPECT_EQ(firstLine(control), "wrote") << "a child with inheritance saw no handle: the check proves nothing";
    // Had both children written, the pipe would hold "leakleak".
    EXPECT_EQ(leaked, "leak") << "only the control child may have written";
}

TEST(ChildProcessWindowsTest, EnvironmentAddsToTheProgramsAndWinsWhateverTheCase) {
    SetEnvironmentVariableW(L"VESK_TEST_KEPT", L"kept");
    SetEnvironmentVariableW(L"VESK_TEST_CASE", L"old");
    struct Case {
        const char* variable;
        std::map<std::string, std::string> environment;
        const char* expected;
    } cases[] = {
        {"VESK_TEST_KEPT", {}, "kept"},
        {"VESK_TEST_ADDED", {{"VESK_TEST_ADDED", "caf\xc3\xa9"}}, "caf\xc3\xa9"},
        {"VESK_TEST_CASE", {{"VESK_TEST_CASE", "new"}}, "new"},
        {"VESK_TEST_CASE", {{"vesk_test_case", "new"}}, "new"},
    };
    for (const Case& c : cases) {
        auto child = ChildProcess::start({selfPath(), "--helper-variable", c.variable}, ".", c.environment);
        EXPECT_EQ(firstLine(readAll(*child)), c.expected) << c.variable;
    }
    // A null value deletes the variable, so later tests in this process do not inherit it.
    SetEnvironmentVariableW(L"VESK_TEST_KEPT", nullptr);
    SetEnvironmentVariableW(L"VESK_TEST_CASE", nullptr);
}

TEST(ChildProcessWindowsTest, ChildRunsInTheGivenDirectory) {
    // The blank and the non-ASCII letter test how the path is handed over.
    std::filesystem::path directory = std::filesystem::temp_directory_path() / L"vesk dir caf\u00e9";
    std::filesystem::create_directories(directory);
    auto child = ChildProcess::start({selfPath(), "--helper-directory"}, directory);
    std::string seen = firstLine(readAll(*child));
    // Both sides are made canonical because one directory can be spelled in several ways, for
    // instance with short 8.3 names.
    EXPECT_EQ(std::filesystem::weakly_canonical(support::utf16FromUtf8(seen)), std::filesystem::weakly_canonical(directory));
    std::filesystem::remove(directory);
}

TEST(ChildProcessWindowsTest, StartFailureNamesTheExecutable) {
    const std::string missing = "C:\\no\\such\\program.exe";
    try {
        ChildProcess::start({missing, "--version"}, ".");
        FAIL() << "started a missing program";
    } catch (const support::IoError& failure) {
        // rfind from position 0 can match only at the start, so this tests the prefix and leaves
        // the system's reason after it open.
        EXPECT_EQ(std::string(failure.what()).rfind("Cannot start " + missing + ": ", 0), 0u) << failure.what();
    }
    EXPECT_THROW(ChildProcess::start({}, "."), support::InvalidArgument);
}

TEST(ChildProcessWindowsTest, LoopbackPortProbeSeesAPortInUse) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, so the system picks a free one; getsockname below reads back
    // which.
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 5), 0);
    int length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    EXPECT_FALSE(infra::canBindLoopbackPort(port));
    closesocket(holder);
    EXPECT_TRUE(infra::canBindLoopbackPort(port));
    EXPECT_FALSE(infra::canBindLoopbackPort(0));
    // Cut to 16 bits, 65536 would become 0, which bind takes as any free port, so the range has to
    // be checked first.
    EXPECT_FALSE(infra::canBindLoopbackPort(65536));
    WSACleanup();
}

}  // namespace
}  // namespace vesk::windows_test

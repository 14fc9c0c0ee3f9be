/*
 * Tests the job object that ends child processes when its last handle closes. The first tests pass
 * a table of fake Kernel32 functions, which store their arguments in one global record and fail on
 * request, so each call and each error path can be checked without limiting the test process. That
 * record must be reset before each use. The last tests use the real functions: one looks them up,
 * the other kills a helper process and watches whether its child survives.
 */
#include "vesk/infra/runtime/windows_job.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "vesk/support/errors.hpp"
#include "windows_test_support.hpp"

namespace vesk::windows_test {
namespace {

using infra::WindowsJob::Kernel32Functions;

// What the fake Kernel32 functions saw; one test at a time uses it.
struct Recorded {
    // Stays null when creation is refused, which tells the failure test that there is no handle to
    // check.
    HANDLE job = nullptr;
    int infoClass = -1;
    DWORD size = 0;
    std::vector<unsigned char> block;
    bool failCreate = false, failSet = false, failAssign = false;
};
// Global because plain function pointers carry no state of their own.
Recorded recorded;

HANDLE WINAPI fakeCreate(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
    // Anything but an unnamed job with default security is refused, so a change in those arguments
    // shows up as a failed creation.
    if (recorded.failCreate || attributes != nullptr || name != nullptr) return nullptr;
    // A real handle, so that closing it can be observed.
    recorded.job = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return recorded.job;
}

BOOL WINAPI fakeSet(HANDLE, JOBOBJECTINFOCLASS infoClass, LPVOID block, DWORD size) {
    recorded.infoClass = static_cast<int>(infoClass);
    recorded.size = size;
    auto bytes = static_cast<const unsigned char*>(block);
    // Copied because the caller's block need not outlive the call.
    recorded.block.assign(bytes, bytes + size);
    return recorded.failSet ? FALSE : TRUE;
}

HANDLE WINAPI fakeCurrentProcess() { return GetCurrentProcess(); }

// GetCurrentProcess returns a constant pudo handle, so comparing values is enough to show that the
// process assigns itself and no other.
BOOL WINAPI fakeAssign(HANDLE, HANDLE process) { return recorded.failAssign || process != GetCurrentProcess() ? FALSE : TRUE; }

// Filled by position, so the order must match the members of Kernel32Functions.
Kernel32Functions fakes() { return {fakeCreate, fakeSet, fakeCurrentProcess, fakeAssign}; }

// GetHandleInformation fails for a closed handle. Ask soon after the close, since Windows may give
// the same value to a new handle.
bool isOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

TEST(WindowsJobTest, LimitBlockIsTheExtendedStructureWithOnlyKillOnCloseSet) {
    recorded = {};
    HANDLE job = infra::WindowsJob::createKillOnCloseJob(fakes());
    EXPECT_EQ(job, recorded.job);
    EXPECT_TRUE(isOpen(job));
    // On success the job is still open and belongs to the caller; here the test has to close it.
    CloseHandle(job);
    EXPECT_EQ(recorded.infoClass, 9);
    // The size of the structure in a 64-bit build. It is asserted because the reads below would
    // run past a shorter block.
    ASSERT_EQ(recorded.size, 144u);
    // The flags follow two 8-byte time limits, so they take up bytes 16 to 19, and the loop below
    // skips just those.
    const std::size_t flagsAt = offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation) +
                                offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags);
    DWORD flags = 0;
    std::memcpy(&flags, recorded.block.data() + flagsAt, sizeof flags);
    EXPECT_EQ(flags, 0x2000u);
    for (std::size_t i = 0; i < recorded.block.size(); ++i) {
        if (i >= flagsAt && i < flagsAt + sizeof flags) continue;
        EXPECT_EQ(recorded.block[i], 0) << "byte " << i;
    }
}

TEST(WindowsJobTest, FailingStepIsAnIoFailureNamingItAndLeavesNoHandleOpen) {
    struct Case {
        bool failCreate, failSet, failAssign;
        const char* message;
    } cases[] = {
        {true, false, false, "CreateJobObjectW failed"},
        {false, true, false, "SetInformationJobObject failed"},
        {false, false, true, "AssignProcessToJobObject failed"},
    };
    for (const Case& c : cases) {
        recorded = {};
        // Set after the reset, which would clear them. One step fails per case, so the message
        // must name that step.
        recorded.failCreate = c.failCreate;
        recorded.failSet = c.failSet;
        recorded.failAssign = c.failAssign;
        try {
            infra::WindowsJob::createKillOnCloseJob(fakes());
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const support::IoError& failure) {
            EXPECT_STREQ(failure.what(), c.message);
        }
        // When creation succeeded and a later step failed, the handle must already be closed, as
        // the exception gives the caller nothing to close.
        if (recorded.job != nullptr) {
            EXPECT_FALSE(isOpen(recorded.job)) << c.message;
        }
    }
}

TEST(WindowsJobTest, Kernel32HasEveryFunctionTheInstallationLooksUp) {
    Kernel32Functions functions = infra::WindowsJob::lookupKernel32Functions();
    EXPECT_NE(functions.createJobObject, nullptr);
    EXPECT_NE(functions.setInformationJobObject, nullptr);
    EXPECT_NE(functions.getCurrentProcess, nullptr);
    EXPECT_NE(functions.assignProcessToJobObject, nullptr);
}

// A helper process joins the job (or not), starts a sleeping child and is then
// killed outright, so no code of ours runs at its end: only the job can end
// the child.
TEST(WindowsJobTest, ChildEndsWhenTheProcessHoldingTheJobIsKilled) {
    // The "no" case is the control: it shows that the child outlives a killed parent unless a job
    // ends it.
    struct Case {
        const char* join;
        bool childEnds;
    } cases[] = {{"yes", true}, {"no", false}};
    for (const Case& c : cases) {
        auto helper = infra::ChildProcess::start({selfPath(), "--helper-job", c.join}, ".");
        const std::string pidText = readLine(*helper);
        ASSERT_FALSE(pidText.empty()) << "the helper printed no child";
        // Opened before the kill, because an open handle keeps the pid from being reused. The
        // three rights serve the wait, the job query and the final clean-up.
        HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                                   static_cast<DWORD>(std::stoul(pidText)));
        ASSERT_NE(child, nullptr);
        BOOL inJob = FALSE;
        // A null job asks about membership of any job, so the "no" case also needs the test run
        // itself to be outside one that children inherit.
        ASSERT_TRUE(IsProcessInJob(child, nullptr, &inJob));
        EXPECT_EQ(inJob != FALSE, c.childEnds) << c.join;

        helper->kill();
        ASSERT_TRUE(helper->waitFor(std::chrono::seconds(10)));
        // An expected end gets ten seconds; survival is taken as shown after one.
        const DWORD waited = WaitForSingleObject(child, c.childEnds ? 10000 : 1000);
        EXPECT_EQ(waited == WAIT_OBJECT_0, c.childEnds) << "job joined: " << c.join;
        // In the "no" case the child is still asleep and would outlive the test.
        TerminateProcess(child, 1);
        CloseHandle(child);
    }
}

}  // namespace
}  // namespace vesk::windows_test

/*
 * Runs `vesk system scan` through the command harness on two small files, once with success and
 * once with an index that fails to open, and checks the exit code, both output streams and the
 * write lock. A second test covers the two refusals: the group called without a subcommand, and a
 * command object built by hand without a lock.
 */
#include "vesk/cli/system/system_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/project/project_command_harness.hpp"

namespace vesk::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SystemCommandTest : public ::testing::Test {
protected:
    testing::ProjectCommandHarness h;
};

TEST_F(SystemCommandTest, ScanRebuildsUnderItsOwnLockOwner) {
    h.folders.write("docs/a.txt", "a");
    // The explicit length makes this a two-byte file of control characters; the report below
    // expects one of the two files to fail.
    h.folders.write("docs/b.bin", std::string("\x01\x02", 2));
    h.store.stored = domain::VeskConfig(1, {h.project("docs", h.folders / "docs")}, {});

    const testing::CommandRun run = h.run({"system", "scan"});

    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The pattern must match the whole output; the elapsed time varies, so it is matched as
    // digits.
    EXPECT_THAT(run.out, ::testing::MatchesRegex("Scanned 2 document\\(s\\): 1 ready, 0 pending, 1 failed in [0-9]+ms\\.\n"));
    EXPECT_THAT(run.err, HasSubstr("Clearing index"));
    EXPECT_THAT(h.lock.owners, ElementsAre("vesk system scan"));
    EXPECT_FALSE(h.lock.held);

    // The second run uses the same harness, so it also shows that the first one left the lock
    // free.
    h.index.failOpen = app::AppException(app::AppError::Code::OPERATION_FAILED, "Broken index.", "Run `vesk sync`.");
    const testing::CommandRun failed = h.run({"system", "scan"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_THAT(failed.err, HasSubstr("OPERATION_FAILED: Broken index.\nRun `vesk sync`.\n"));
    EXPECT_FALSE(h.lock.held);
}

TEST_F(SystemCommandTest, RefusesToRunWithoutASubcommandOrOutsideTheRunner) {
    const testing::CommandRun run = h.run({"system"});
    EXPECT_EQ(run.exitCode, 2);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(run.err.rfind("INVALID_REQUEST: Missing required subcommand.\n", 0), 0u) << run.err;
    EXPECT_THAT(h.lock.owners, ::testing::IsEmpty());

    testing::MemoryConfigStore store;
    scantest::FakeWorkspaceIndex index;
    app::NioProjectScanner scanner;
    const app::ProjectScanning scanning(&store, &index, &scanner);
    // The first nullptr stands in the place of the write lock, which is what scan() refuses to go
    // without.
    SystemCommand detached(scanning, nullptr, nullptr);
    try {
        detached.scan();
        ADD_FAILURE() << "scanned without a lock";
    } catch (const support::IllegalState& failure) {
        EXPECT_STREQ(failure.what(), "write commands must run via CommandRunner");
    }
}

}  // namespace
}  // namespace vesk::cli

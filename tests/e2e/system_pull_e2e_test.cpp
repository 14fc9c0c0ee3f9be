// `vesk system pull` end to end: the test-only build of the program reads a
// manifest whose packages a loopback server of this suite serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"
#include "infra/runtime/artifact_fixtures.hpp"
#include "vesk/support/host_platform.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::makeArchive;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both packages come from a server in this process, so the tests need no outside network. The
// manifest names one archive to unpack and one plain file, which covers both package forms in a
// single pull.
class SystemPullE2eTest : public ::testing::Test {
protected:
    SystemPullE2eTest() {
        const std::string tool = makeArchive("tar.gz", {file("tool-1/bin/tool", "#!/bin/sh\n", 0755)});
        server.serve("/tool.tar.gz", tool);
        server.serve("/model.gguf", "weights");
        const std::string host = support::HostPlatform::current().platformId();
        // The tool row carries the host's own platform id so that it applies on whatever machine
        // runs the suite, while the model row says "all". The rows get the same bytes that the
        // server hands out, so row and download agree.
        writeFile(manifest, testing::manifestText(
                                {testing::row("tool", "1.0", host, server.url("/tool.tar.gz"), tool, "tar.gz",
                                                   "bin/tool", true, 1),
                                 testing::row("model", "m1", "all", server.url("/model.gguf"), "weights", "file",
                                                   "model.gguf", false)}));
    }

    // Runs the test build, which learns the manifest path through the environment. The home stands
    // for the machine: a different home with the same manifest acts as a second computer.
    RunResult pull(const E2eHome& home, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"system", "pull"};
        args.insert(args.end(), options.begin(), options.end());
        RunOptions run;
        run.binary = fs::path(VESK_ARTIFACT_TEST_CLI);
        run.environment["VESK_TEST_ARTIFACT_MANIFEST"] = manifest.string();
        return runVesk(home, args, run);
    }

    testing::PackageServer server;
    E2eHome online;
    // Members are initialised in declaration order, so this must stay below `online`, whose root
    // it reads.
    fs::path manifest = online.root() / "manifest.json";
};

TEST_F(SystemPullE2eTest, PullsOnceExportsAndImportsOnAnotherMachine) {
    const RunResult first = pull(online);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(first.out, StartsWith("Managed artifacts refreshed\n  - " + server.url("/tool.tar.gz") + " -> " +
                                      online.dataHome().string() + "/vesk/live/tool/"));
    // The served body "weights" has seven characters, hence 7 B.
    EXPECT_THAT(first.out, HasSubstr("/model.gguf (7 B, downloaded)\n"));

    const RunResult second = pull(online);
    EXPECT_EQ(second.exitCode, 0);
    // Nothing changed since the first pull, so the headline switches from refreshed to available
    // and the size note from downloaded to a fast local check.
    EXPECT_THAT(second.out, StartsWith("Managed artifacts already available\n"));
    EXPECT_THAT(second.out, HasSubstr("(7 B, fast local check)"));

    // With --refresh the files already present are verified instead of getting the fast check;
    // progress goes to standard error and the result to standard output.
    const RunResult refreshed = pull(online, {"--refresh"});
    EXPECT_THAT(refreshed.err, HasSubstr("  Verifying model m1...\n"));
    EXPECT_THAT(refreshed.out, HasSubstr("(7 B, verified)"));

    const fs::path archive = online.root() / "offline.zip";
    const RunResult exported = pull(online, {"--export", archive.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(exported.out, "Exported managed artifacts: " + archive.string() + " (2 packages).\n");

    // A new home starts without live artifacts, so whatever the comparison below finds there came
    // out of the exported zip.
    E2eHome offline;
    const RunResult imported = pull(offline, {"--import", archive.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(imported.out, "Imported managed artifacts: " + archive.string() + " (2 packages).\n");
    EXPECT_THAT(imported.err, HasSubstr("  Importing tool 1.0 (1/2)\n  Importing model m1 (2/2)\n"));
    EXPECT_EQ(testing::treeListing(offline.dataHome() / "vesk/live"),
              testing::treeListing(online.dataHome() / "vesk/live"));
}

TEST_F(SystemPullE2eTest, FailuresNameTheCauseAndTheWayOut) {
    // Replaces the route from the constructor with a 404. The tool is still served, so the pull
    // fails on one package of two.
    server.serve("/model.gguf", testing::Route{404, "", {}, false, false});
    const RunResult missing = pull(online);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_THAT(missing.err, HasSubstr("OPERATION_FAILED: Managed artifact pull failed. HTTP 404 downloading " +
                                       server.url("/model.gguf") +
                                       "\nCheck network access, disk space then retry. If this machine is offline, "
                                       "consider `vesk system pull --import <arc.zip>`.\n"));

    // The single entry belongs to neither manifest row, which gives the count 0 of 2 below.
    writeFile(online.root() / "foreign.zip", makeArchive("zip", {file("packages/0123", "not ours")}));
    const RunResult foreign = pull(online, {"--import", (online.root() / "foreign.zip").string()});
    EXPECT_EQ(foreign.exitCode, 1);
    EXPECT_THAT(foreign.err, HasSubstr("OPERATION_FAILED: Imported 0 of 2 managed artifacts; live was not changed."));
    // Covers both failures above: neither the pull that could fetch the tool nor the foreign
    // import left a live directory behind.
    EXPECT_FALSE(fs::exists(online.dataHome() / "vesk/live"));

    // The real program never downloads or imports against digests nobody checked.
    const RunResult carried = runVesk(online, {"system", "pull", "--import", (online.root() / "foreign.zip").string()});
    // This run passes no RunOptions, so it gets neither the test binary nor the manifest variable
    // that `pull` sets.
    EXPECT_EQ(carried.exitCode, 1);
    EXPECT_THAT(carried.err, StartsWith("OPERATION_FAILED: Managed artifact import failed."));
}

}  // namespace
}  // namespace vesk::e2e

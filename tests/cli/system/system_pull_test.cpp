/*
 * Runs `vesk system pull` through the real command runner against a fake provisioner that notes
 * each operation and returns fixed reports. One test gives conflicting options and expects a usage
 * error before the provisioner is reached. The other runs refresh, export and import in turn,
 * compares the printed reports and progress, and checks that the write lock was never taken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/system/fake_workspace_index.hpp"
#include "common/command_harness.hpp"
#include "vesk/app/ports/artifact_provisioner.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/system/system_command.hpp"

namespace vesk::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records which operation ran and sends a verification and a byte event.
class FakeArtifacts final : public app::ArtifactProvisioner {
public:
    // The call is noted first, then two events go out, one with a message alone and one with a
    // byte count (5 of 10), so both kinds pass through the progress output.
    PullReport pull(bool refresh, const ProgressListener& progress) override {
        calls.push_back(refresh ? "pull --refresh" : "pull");
        progress(app::ProgressEvent("Verifying tool 1.0..."));
        progress(app::ProgressEvent("Downloading model m1", 5, 10, app::ProgressEvent::WorkUnit::BYTES));
        // The size of 2048 bytes is what the report line below shows as "2.0 KB".
        return PullReport({Entry{"tool", "1.0", "https://example.invalid/tool", "/data/live/tool/abcdef/tool", 2048, false}},
                          false);
    }
    ArchiveReport exportArchive(const std::filesystem::path& archive, const ProgressListener&) override {
        calls.push_back("export " + archive.string());
        // The "/abs/" prefix makes the reported path differ from the argument, so the test can
        // tell that the command prints the report's path and not the user's text.
        return ArchiveReport("Exported managed artifacts", "/abs/" + archive.string(), 23);
    }
    ArchiveReport importArchive(const std::filesystem::path& archive, const ProgressListener& progress) override {
        calls.push_back("import " + archive.string());
        // The count stands inside the message text; the event itself carries no numbers, so it is
        // printed as a message-only line.
        progress(app::ProgressEvent("Importing tool 1.0 (1/13)"));
        return ArchiveReport("Imported managed artifacts", "/abs/" + archive.string(), 13);
    }
    std::vector<ArtifactState> inspect() override { return {}; }

    std::vector<std::string> calls;
};

// The system group with a fake store, run through the real command runner.
class SystemPullTest : public ::testing::Test, protected testing::CommandHarness {
protected:
    // Takes the address of members that are declared before scanning_ and so are already
    // constructed.
    SystemPullTest() : scanning_(&store, &index_, &scanner_) {
        useCommands({{"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
                      [this]() -> std::unique_ptr<CliCommand> {
                          // No embedding generation is passed here, since pull does without it.
                          return std::make_unique<SystemCommand>(scanning_, &lock, &workspace_, &artifacts);
                      }}});
    }

    FakeArtifacts artifacts;

private:
    scantest::FakeWorkspaceIndex index_;
    app::NioProjectScanner scanner_{1};
    app::ProjectScanning scanning_;
};

TEST_F(SystemPullTest, ConflictingOptionsAreUsageErrorsOfPull) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first case breaks two rules at once. Its expected message is the one on export and
    // import, so that conflict is reported ahead of the one with --refresh.
    for (const Case& c : std::vector<Case>{
             {{"--export", "a.zip", "--import", "b.zip", "--refresh"}, "`--export` and `--import` are mutually exclusive."},
             {{"--refresh", "--export", "a.zip"}, "`--refresh` cannot be used with `--export`."},
             {{"--refresh", "--import", "b.zip"}, "`--refresh` cannot be used with `--import`."}}) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"system", "pull"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testing::CommandRun result = run(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        // The error is followed by the usage of `system pull`, not of the group or the root.
        // StartsWith leaves the rest of the usage text open.
        EXPECT_THAT(result.err, ::testing::StartsWith("INVALID_REQUEST: " + c.message + "\nUsage: vesk system pull"));
    }
    // The fake is shared by the three runs, so one check covers them: a refused command line must
    // not start an operation.
    EXPECT_THAT(artifacts.calls, IsEmpty());
}

TEST_F(SystemPullTest, RunsTheChosenOperationWithoutTheWriteLock) {
    const testing::CommandRun pulled = run({"system", "pull", "--refresh"});
    ASSERT_EQ(pulled.exitCode, 0) << pulled.err;
    EXPECT_EQ(pulled.out,
              "Managed artifacts refreshed\n  - https://example.invalid/tool -> /data/live/tool/abcdef/tool (2.0 KB, "
              "verified)\n");
    // Message-only events stand on their own line, indented.
    EXPECT_THAT(pulled.err, HasSubstr("  Verifying tool 1.0...\n"));

    const testing::CommandRun exported = run({"system", "pull", "--export", "arc.zip"});
    EXPECT_EQ(exported.out, "Exported managed artifacts: /abs/arc.zip (23 packages).\n");
    const testing::CommandRun imported = run({"system", "pull", "--import", "arc.zip"});
    EXPECT_EQ(imported.out, "Imported managed artifacts: /abs/arc.zip (13 packages).\n");
    EXPECT_THAT(imported.err, HasSubstr("  Importing tool 1.0 (1/13)\n"));

    // The list also fixes the order and shows that each run led to exactly one operation.
    EXPECT_THAT(artifacts.calls, ElementsAre("pull --refresh", "export arc.zip", "import arc.zip"));
    EXPECT_THAT(lock.owners, IsEmpty());
}

}  // namespace
}  // namespace vesk::cli

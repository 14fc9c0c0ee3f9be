// `vesk system embed` through the real command runner: the artifact pull runs
// before the write lock, the phase runs under the lock owned by "vesk system
// embed" with the -p names once each, and the lock is released on every path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/system/fake_search_models.hpp"
#include "app/system/fake_semantic_index.hpp"
#include "app/system/fake_workspace_index.hpp"
#include "common/command_harness.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/system/system_command.hpp"

namespace vesk::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the pulls and whether the lock was held during each.
class RecordingProvisioner : public app::ArtifactProvisioner {
public:
    // Holds a reference, so the lock must outlive this object. In the fixture it does: the lock
    // belongs to a base class, which is destroyed after the members.
    explicit RecordingProvisioner(const testing::RecordingWriteLock& lock) : lock_(lock) {}
    std::vector<std::string> pulls;
    std::optional<app::AppException> failPull;

    PullReport pull(bool refresh, const ProgressListener& progress) override {
        // Recorded before the possible throw, so a failing pull leaves an entry too. A plain pull
        // made while the lock is free reads "plain unlocked".
        pulls.push_back(std::string(refresh ? "refresh" : "plain") + (lock_.held ? " locked" : " unlocked"));
        if (failPull) throw *failPull;
        progress(app::ProgressEvent("Verifying llama-server b1 ..."));
        return PullReport({}, true);
    }
    // Embedding needs pull() alone, so a call that strays into export or import throws.
    ArchiveReport exportArchive(const std::filesystem::path&, const ProgressListener&) override { throw std::logic_error("unused"); }
    ArchiveReport importArchive(const std::filesystem::path&, const ProgressListener&) override { throw std::logic_error("unused"); }
    std::vector<ArtifactState> inspect() override { return {}; }

private:
    const testing::RecordingWriteLock& lock_;
};

// Two projects with one document each, so the number of stored embeddings tells how many projects
// a run covered.
class SystemEmbedCommandTest : public ::testing::Test, protected testing::CommandHarness {
protected:
    SystemEmbedCommandTest()
        : scanning_(&store, &scanIndex_, &scanner_), generation_(&store, &index_, &models_), provisioner_(lock) {
        // Both projects must be in the stored configuration under the names that the index
        // documents use, as -p is resolved by name.
        store.stored = domain::VeskConfig(
            1,
            {domain::ProjectConfig(domain::ProjectName("docs"), dirs_.folder("docs"), {"**/*"}, {}, true, true),
             domain::ProjectConfig(domain::ProjectName("notes"), dirs_.folder("notes"), {"**/*"}, {}, true, true)},
            {});
        index_.addDocument("docs", "a.md", "A", "Alpha text about compost.");
        index_.addDocument("notes", "b.md", "B", "Beta text about watering.");
        // The factory makes a new command at each call, but the fakes it points to belong to the
        // fixture. What one run embeds is therefore still in the index for the next.
        useCommands({{"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
                      [this]() -> std::unique_ptr<CliCommand> {
                          return std::make_unique<SystemCommand>(scanning_, &lock, &workspace_, &provisioner_,
                                                                 &generation_);
                      }}});
    }

    // Declared ahead of scanning_, which is constructed with the addresses of this index and the
    // scanner; members are initialised in declaration order.
    scantest::FakeWorkspaceIndex scanIndex_;
    app::NioProjectScanner scanner_{1};
    app::ProjectScanning scanning_;
    embedtest::FakeSemanticIndex index_;
    embedtest::FakeSearchModels models_;
    app::EmbeddingGeneration generation_;
    RecordingProvisioner provisioner_;
};

TEST_F(SystemEmbedCommandTest, PullsOutsideTheLockThenEmbedsTheScopedProjects) {
    // The same project is named twice, once by each spelling of the option, and must count once:
    // one document in the report and one embedding.
    const testing::CommandRun scoped = run({"system", "embed", "-p", "notes", "--project", "notes"});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    EXPECT_THAT(scoped.out, HasSubstr("1 document"));
    // Had the pull run under the lock, the entry would read "plain locked".
    EXPECT_THAT(provisioner_.pulls, ElementsAre("plain unlocked"));
    EXPECT_THAT(lock.owners, ElementsAre("vesk system embed"));
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(index_.embeddings.size(), 1u);

    const testing::CommandRun all = run({"system", "embed"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // Without -p both projects are in scope. The count goes from 1 to 2 and not to 3, so the
    // document of "notes" is not stored a second time.
    EXPECT_EQ(index_.embeddings.size(), 2u);
}

TEST_F(SystemEmbedCommandTest, FailuresReleaseTheLockAndPrintNoReport) {
    const testing::CommandRun unknown = run({"system", "embed", "-p", "garden"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_THAT(unknown.err, HasSubstr("NOT_FOUND: Project not found: garden"));
    EXPECT_EQ(unknown.out, "");
    EXPECT_FALSE(lock.held);

    provisioner_.failPull = app::AppException(app::AppError::Code::OPERATION_FAILED, "Managed artifact pull failed.",
                                              "Check network access, disk space then retry.");
    // Drops whatever the first run recorded, so that the check below speaks for the offline run
    // alone.
    lock.owners.clear();
    const testing::CommandRun offline = run({"system", "embed"});
    EXPECT_EQ(offline.exitCode, 1);
    EXPECT_THAT(offline.err, HasSubstr("OPERATION_FAILED: Managed artifact pull failed."));
    EXPECT_THAT(lock.owners, ::testing::IsEmpty()) << "the lock is never taken when the pull fails";
}

}  // namespace
}  // namespace vesk::cli

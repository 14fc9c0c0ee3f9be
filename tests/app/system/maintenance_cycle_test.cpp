// The sync's sequencing over fake phases, and the two phases this file's
// services make themselves: the pull report and the index clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/workspace_fakes.hpp"
#include "vesk/app/ports/cleanup_index.hpp"
#include "vesk/app/system/artifact_provisioning.hpp"
#include "vesk/app/system/maintenance_cycle.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Stands in for the four phases that the cycle runs itself. Each override hands its name to
// phase(), so the order of the run and the point of failure can be checked without doing any real
// work.
class RecordingPhases : public MaintenancePhases {
public:
    std::vector<std::string> ran;
    // Name of the phase that should throw; while it is not set, all of them succeed.
    std::string failIn;

    // The name is recorded before the throw, so a failing phase still appears in the list of those
    // that ran.
    OperationReport phase(const std::string& name) {
        ran.push_back(name);
        if (name == failIn) throw AppException(AppError::Code::OPERATION_FAILED, name + " broke", std::nullopt);
        return OperationReport(name, name + " done.", {});
    }
    OperationReport scan(const domain::VeskConfig&, const fs::path&, const WriteLock::Token&,
                         const ProgressListener&) override {
        return phase("scan");
    }
    OperationReport extract(const domain::VeskConfig&, const fs::path&, const WriteLock::Token&,
                            const ProgressListener&) override {
        return phase("extract");
    }
    OperationReport embed(const domain::VeskConfig&, const fs::path&, const WriteLock::Token&,
                          const ProgressListener&) override {
        return phase("embed");
    }
    OperationReport clean(const fs::path&, const WriteLock::Token&) override { return phase("clean"); }
};

// The cycle is built anew for each sync, but the store and the phases live as long as the fixture.
// Their records therefore add up when a test syncs twice.
class MaintenanceCycleTest : public ::testing::Test {
protected:
    SyncReport sync() {
        return MaintenanceCycle(&store, &phases).sync("/cfg.yml", "/db.sqlite", pull, token, [](const ProgressEvent&) {});
    }
    testing::MemoryConfigStore store;
    RecordingPhases phases;
    testing::FakeToken token;
    // Made by hand and passed in, because the cycle takes the pull report as given and does not
    // pull anything itself.
    OperationReport pull{"pull", "Managed artifacts are available (fast local check) in 3ms.", {{"artifacts", 13}}};
};

TEST_F(MaintenanceCycleTest, FivePhasesInOrderAfterTheGivenPullReport) {
    const SyncReport report = sync();
    // An ASSERT, so that a wrong count ends the test before the list is indexed.
    ASSERT_EQ(report.phases().size(), 5u);
    EXPECT_EQ(report.phases()[0], pull);
    std::vector<std::string> actions;
    for (const OperationReport& phase : report.phases()) actions.push_back(*phase.action());
    EXPECT_THAT(actions, ElementsAre("pull", "scan", "extract", "embed", "clean"));
    // One load for the whole sync means that the phases cannot see different versions of the
    // configuration.
    EXPECT_EQ(store.loaded.size(), 1u);
}

TEST_F(MaintenanceCycleTest, AFailingPhaseEndsTheSyncWithItsError) {
    phases.failIn = "embed";
    try {
        sync();
        // Reached only when sync() returns normally; without it, a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "the sync succeeded";
    } catch (const AppException& error) {
        EXPECT_EQ(error.error().message, "embed broke");
    }
    // The failing phase is listed but clean is not, so nothing runs after the error.
    EXPECT_THAT(phases.ran, ElementsAre("scan", "extract", "embed"));

    // Drops the names from the first sync. The embed failure is still set, but loading the
    // configuration fails earlier, so no phase may start.
    phases.ran.clear();
    store.failLoad = AppException(AppError::Code::CONFIG_ERROR, "Invalid Vesk configuration: /cfg.yml", std::nullopt);
    EXPECT_THROW(sync(), AppException);
    EXPECT_TRUE(phases.ran.empty());
}

// Returns a chosen number of orphans and logs the calls, so a test can check that the index is
// opened before it is cleaned.
class OrphanIndex : public CleanupIndex {
public:
    std::vector<std::string> calls;
    int orphans = 0;
    void openExistingForWrite(const fs::path&, const WriteLock::Token&) override {
        calls.push_back("openExistingForWrite");
    }
    int cleanOrphans() override {
        calls.push_back("cleanOrphans");
        return orphans;
    }
};

TEST(IndexCleanupTest, ReportsTheRemovedContentsWithItsDuration) {
    OrphanIndex index;
    std::int64_t reads = 0;
    // Each reading of this clock is 1.25 s after the one before. The first clean-up reads 0 and
    // 1.25 s, the second 2.5 s and 3.75 s, so both last 1.25 s and are shown as 1.3s.
    const IndexCleanup cleanup(&index, [&reads] { return reads++ * 1'250'000'000LL; });
    testing::FakeToken token;
    const OperationReport none = cleanup.removeOrphans("/db.sqlite", token);
    EXPECT_EQ(none.message(), "No orphaned index records to remove in 1.3s.");
    EXPECT_EQ(none.counts(), (OperationReport::Counts{{"contents", 0}}));
    index.orphans = 1;
    const OperationReport one = cleanup.removeOrphans("/db.sqlite", token);
    EXPECT_EQ(one.message(), "Removed orphaned index data for 1 unreferenced content record(s) in 1.3s.");
    EXPECT_EQ(one.action(), "clean");
    // The index is opened again for each clean-up, not just for the first.
    EXPECT_THAT(index.calls, ElementsAre("openExistingForWrite", "cleanOrphans", "openExistingForWrite", "cleanOrphans"));
}

// Returns the report set by the test and records the refresh flag of each pull. The report must be
// set before pull() is called, since the optional is dereferenced without a check.
class FixedProvisioner : public ArtifactProvisioner {
public:
    std::optional<PullReport> report;
    std::vector<bool> refreshes;
    PullReport pull(bool refresh, const ProgressListener&) override {
        refreshes.push_back(refresh);
        return *report;
    }
    // Throws so that a test fails if the code under test takes this route by mistake.
    ArchiveReport exportArchive(const fs::path&, const ProgressListener&) override { throw std::logic_error("unused"); }
    ArchiveReport importArchive(const fs::path&, const ProgressListener&) override { throw std::logic_error("unused"); }
    std::vector<ArtifactState> inspect() override { return {}; }
};

TEST(ArtifactProvisioningTest, ThePullReportBecomesThePullPhaseWithEveryArtifactCounted) {
    FixedProvisioner provisioner;
    const ArtifactProvisioner::Entry entry{"pandoc", "3", "https://example.invalid/p.tgz", "/data/live/pandoc", 2048,
                                           false};
    // The same entry is given twice and the count below is 2, so entries are counted as listed,
    // without removing duplicates.
    provisioner.report = ArtifactProvisioner::PullReport({entry, entry}, true);
    // A clock that stands still makes each duration 0ms, which keeps the expected messages exact.
    const ArtifactProvisioning provisioning(&provisioner, [] { return std::int64_t{0}; });
    const OperationReport fast = provisioning.pullAsOperationReport({});
    EXPECT_EQ(fast.message(), "Managed artifacts are available (fast local check) in 0ms.");
    EXPECT_EQ(fast.counts(), (OperationReport::Counts{{"artifacts", 2}}));
    // The pull phase asks for no refresh, leaving the provisioner free to settle for its fast
    // local check.
    EXPECT_THAT(provisioner.refreshes, ElementsAre(false));

    // With no artifacts the message shows "(none)" in place of a list, and the duration follows on
    // that last line.
    provisioner.report = ArtifactProvisioner::PullReport({}, false);
    EXPECT_EQ(provisioning.pullAsOperationReport({}).message(), "Managed artifacts refreshed\n  (none) in 0ms.");
}

}  // namespace
}  // namespace vesk::app

// A scan killed at random moments must leave an index that SQLite finds whole
// and that the next scan brings to exactly what a scan into an empty index
// gives. The moments come from a seeded generator; the seed is printed and can
// be set with VESK_CRASH_SEED to replay a failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "e2e/crash_support.hpp"
#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 100;
constexpr int kFiles = 400;

class ScanCrashE2e : public ::testing::Test {
protected:
    void SetUp() override {
        seed = crashSeed();
        random.seed(seed);
        writeWorkspace();
    }

    void writeWorkspace() {
        std::uniform_int_distribution<int> length(50, 400);
        for (int i = 0; i < kFiles; ++i) {
            const std::string text = generatedNote(random, "Note " + std::to_string(i), length(random));
            const std::string name = (i % 5 == 0 ? "f" + std::to_string(i) + ".md" : "f" + std::to_string(i) + ".txt");
            writeFile(docs / ("d" + std::to_string(i % 8)) / name, text);
        }
    }

    static fs::path database(const E2eHome& home) { return home.stateHome() / "vesk" / "main.sqlite"; }

    void addProject(const E2eHome& home) {
        const RunResult added = runVesk(home, {"project", "add", docs.string(), "--name", "docs"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    std::uint32_t seed = 0;
    std::mt19937 random;
    E2eHome workspace;
    fs::path docs = workspace.home() / "docs";
};

TEST_F(ScanCrashE2e, ScansKilledAtRandomMomentsLeaveAWholeIndexThatTheNextScanMakesExact) {
    // The clean build: one scan into an empty index, timed to spread the kills over a whole run.
    E2eHome clean;
    addProject(clean);
    const auto before = std::chrono::steady_clock::now();
    const RunResult reference = runVesk(clean, {"system", "scan"});
    const auto cleanRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const IndexSnapshot expected = snapshotIndex(database(clean), clean.root() / "scratch");
    ASSERT_EQ(expected.integrity, "ok");
    ASSERT_EQ(expected.documents.size(), static_cast<std::size_t>(kFiles));
    ASSERT_EQ(expected.fullText.size(), static_cast<std::size_t>(kFiles));

    addProject(workspace);
    std::uniform_int_distribution<long long> moment(0, cleanRun.count() * 6 / 5);
    int landed = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const auto delay = std::chrono::microseconds(moment(random));
        RunResult interrupted;
        {
            DelayedKill killer(delay);
            interrupted = runVesk(workspace, {"system", "scan"}, killer.options());
        }
        ASSERT_TRUE(interrupted.exitCode == 128 + SIGKILL || interrupted.exitCode == 0)
            << "kill " << kill << " after " << delay.count() << "us: " << interrupted.exitCode << "\n"
            << interrupted.err;
        if (interrupted.exitCode == 128 + SIGKILL) ++landed;

        if (fs::exists(database(workspace))) {
            ASSERT_EQ(integrityOf(database(workspace)), "ok")
                << "kill " << kill << " after " << delay.count() << "us, seed " << seed;
        }
        const RunResult next = runVesk(workspace, {"system", "scan"});
        ASSERT_EQ(next.exitCode, 0) << "after kill " << kill << ", seed " << seed << "\n" << next.err;
        const IndexSnapshot converged = snapshotIndex(database(workspace), workspace.root() / "scratch");
        ASSERT_EQ(differences(expected, converged), "") << "kill " << kill << ", seed " << seed;
    }
    std::cout << landed << " of " << kKills << " scans were killed before they finished\n";
    // Kills spread over one clean run's length mostly land before the scan ends.
    EXPECT_GE(landed, kKills / 4);
}

}  // namespace
}  // namespace vesk::e2e

/*
 * Exercises an object that settles on one workspace and then holds on to it. The first successful
 * select call publishes a selection; later calls get it back if they agree with it and an
 * AppException if they ask for another workspace. Reading it through requireSelectedWorkspace
 * before that point throws IllegalState. Each test pairs a resolver over a temporary tree with a
 * fresh ActiveWorkspace, and the last one lets several threads compete for the first selection.
 */
#include "vesk/app/common/active_workspace.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

class ActiveWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "work");
    }
    // With an empty environment and no `.vesk` in `work`, a call without a flag falls back to
    // `main`; tests that need another outcome add the local file themselves. Warnings are
    // discarded.
    WorkspaceResolver resolver() const { return WorkspaceResolver({}, root / "work", root / "home", [](const std::string&) {}); }

    // Has to stay above `root`, which is initialised from it; members are initialised in
    // declaration order.
    testing::TempTree tree;
    fs::path root = tree.root();
};

TEST_F(ActiveWorkspaceTest, NothingIsSelectedBeforeTheFirstSelection) {
    WorkspaceResolver r = resolver();
    ActiveWorkspace active(r);
    try {
        active.requireSelectedWorkspace();
        FAIL();
    } catch (const support::IllegalState& e) {
        EXPECT_STREQ(e.what(), "workspace is not selected - run via CommandRunner");
    }
}

TEST_F(ActiveWorkspaceTest, TheFirstSelectionIsKeptWithoutResolvingAgain) {
    fs::create_directories(root / "work" / ".vesk");
    std::ofstream(root / "work" / ".vesk" / "local.yml") << "version: 1\n";
    WorkspaceResolver r = resolver();
    ActiveWorkspace active(r);
    WorkspaceSelection first = active.selectWorkspace(std::nullopt);
    EXPECT_EQ(first.selectionSource(), WorkspaceSource::DIRECTORY_LOCAL);
    fs::remove_all(root / "work" / ".vesk");  // resolving again would now give "main"
    EXPECT_EQ(active.selectWorkspace(std::nullopt), first);
    EXPECT_EQ(active.requireSelectedWorkspace(), first);
}

TEST_F(ActiveWorkspaceTest, NamingTheSelectedWorkspaceIsAcceptedAndAnotherRefused) {
    WorkspaceResolver r = resolver();
    ActiveWorkspace active(r);
    WorkspaceSelection first = active.selectWorkspace(std::nullopt);
    ASSERT_EQ(first.workspaceName(), "main");
    // The first call reached `main` as the default and this one names it by flag. The match is on
    // the workspace, not on how it was chosen.
    EXPECT_EQ(active.selectWorkspace("main"), first) << "the source is not compared";

    const AppError refused(AppError::Code::OPERATION_FAILED, "This Vesk process already selected workspace `main`.",
                           "Start a separate Vesk process to use another workspace.");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0) {
                active.selectWorkspace("other");
            } else {
                // Init picks the directory-local workspace of `work`, whose name starts with
                // `local-`, so it clashes with `main` just as the flag `other` does and gets the
                // same error.
                active.selectWorkspaceForInit();
            }
            ADD_FAILURE() << "a second workspace was selected";
        } catch (const AppException& e) {
            EXPECT_EQ(e.error(), refused);
        }
    }
    EXPECT_EQ(active.requireSelectedWorkspace(), first) << "the published selection is never replaced";
}

TEST_F(ActiveWorkspaceTest, InitSelectionThenTheSameAgain) {
    WorkspaceResolver r = resolver();
    ActiveWorkspace active(r);
    WorkspaceSelection init = active.selectWorkspaceForInit();
    EXPECT_EQ(init.configFile(), root / "work" / ".vesk" / "local.yml");
    EXPECT_EQ(active.selectWorkspaceForInit(), init);
    // Init wrote nothing to disk, so a fresh resolution would give `main` here. A call without a
    // flag takes what is already selected, while naming `main` is a conflict.
    EXPECT_EQ(active.selectWorkspace(std::nullopt), init);
    EXPECT_THROW(active.selectWorkspace("main"), AppException);
}

TEST_F(ActiveWorkspaceTest, ConcurrentFirstRunsAgreeOnOneSelection) {
    WorkspaceResolver r = resolver();
    // An object can be raced for its first selection once, so each round builds a new one.
    for (int round = 0; round < 20; ++round) {
        ActiveWorkspace active(r);
        constexpr int kThreads = 8;
        std::vector<std::optional<WorkspaceSelection>> results(kThreads);
        std::vector<bool> refused(kThreads, false);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                std::optional<std::string> flag;
                // Even threads pass no flag and odd ones ask for `other`. If an even thread wins,
                // the selection is `main` and the four odd threads are refused; if an odd one
                // wins, all eight agree, because no flag accepts whatever is selected.
                if (i % 2 == 1) flag = "other";
                try {
                    results[i] = active.selectWorkspace(flag);
                } catch (const AppException&) {
                    refused[i] = true;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Read after the joins, when at least one thread has published, so this does not throw.
        WorkspaceSelection winner = active.requireSelectedWorkspace();
        for (int i = 0; i < kThreads; ++i) {
            if (results[i]) {
                EXPECT_TRUE(ActiveWorkspace::sameSelection(*results[i], winner)) << i;
            } else {
                EXPECT_TRUE(refused[i]);
                EXPECT_EQ(i % 2, 1) << "only a flag naming another workspace is refused";
                EXPECT_NE(winner.workspaceName(), "other");
            }
        }
    }
}

}  // namespace
}  // namespace vesk::app

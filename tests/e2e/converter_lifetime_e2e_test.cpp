// What a converter leaves when vesk is interrupted or killed in the middle of
// an extraction: a termination signal ends the converter and removes its
// scratch folder before vesk exits; after a kill the converter dies with vesk
// and the next extraction removes the folder, but no folder of a live process.
// Also the memory bound that every converter runs under.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/process_start_time.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Running and not a zombie.
bool alive(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ConverterLifetimeE2e : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(workspace / "docs");
        fs::create_directories(temporary);
        writeFile(workspace / "docs" / "report.docx", "stands in for a document; the converter is a script");
        entries = layOutLiveTree(home.dataHome(), {});
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        const RunResult added = vesk({"project", "add", "docs", "--name", "docs"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    void converter(const std::string& body) {
        const fs::path script = entries.at("pandoc");
        fs::remove(script);
        writeFile(script, "#!/bin/sh\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    RunResult vesk(const std::vector<std::string>& args, std::function<void(int)> started = {}) {
        return runVesk(home, args,
                       {.workingDirectory = workspace,
                        .environment = {{"TMPDIR", temporary.string()}},
                        .started = std::move(started)});
    }

    std::vector<std::string> scratchFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("vesk-extract-", 0) == 0) names.push_back(name);
        }
        return names;
    }

    E2eHome home;
    fs::path workspace = home.root() / "ws";
    fs::path temporary = home.root() / "tmp";
    fs::path converterPid = home.root() / "converter.pid";
    std::map<std::string, fs::path> entries;
};

TEST_F(ConverterLifetimeE2e, NoConverterOrScratchFolderOutlivesAnInterruptedOrKilledVesk) {
    if (HasFatalFailure()) return;
    // A slow converter: its pid is the converter's own once the shell execs.
    converter("echo $$ > '" + converterPid.string() + "'\nexec sleep 60");
    // Folders the next extraction must leave: a live process's (this test's)
    // and one whose name says nothing of its owner.
    const fs::path live = temporary / ("vesk-extract-" + std::to_string(::getpid()) + "-" +
                                       vesk::testing::processStartTime(::getpid()) + "-AbC123");
    const fs::path foreign = temporary / "vesk-extract-Zz9Yy8";
    fs::create_directories(live / "inner");
    fs::create_directories(foreign);

    const struct Case {
        const char* name;
        int signal;
    } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL}};
    for (const Case& c : cases) {
        fs::remove(converterPid);
        std::thread interrupter;
        long converter = -1;
        const RunResult extract = vesk({"system", "extract"}, [&](int pid) {
            interrupter = std::thread([&, pid] {
                const bool running = waitFor([&] {
                    return fs::exists(converterPid) && scratchFolders().size() > 2 &&
                           std::ifstream(converterPid).peek() != EOF;
                });
                if (running) {
                    std::ifstream(converterPid) >> converter;
                    // Give the shell its moment to become the sleeping converter.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                ::kill(pid, c.signal);
            });
        });
        interrupter.join();
        ASSERT_GT(converter, 0) << c.name << ": the converter never ran\n" << extract.err;
        EXPECT_EQ(extract.exitCode, 128 + c.signal) << c.name << "\n" << extract.err;
        EXPECT_TRUE(waitFor([&] { return !alive(converter); }, std::chrono::seconds(10)))
            << c.name << ": the converter outlived vesk";
        EXPECT_THAT(processesMentioning(home.root().string()), IsEmpty()) << c.name;
        if (c.signal != SIGKILL) {
            std::vector<std::string> left = scratchFolders();
            std::erase(left, live.filename().string());
            std::erase(left, foreign.filename().string());
            EXPECT_THAT(left, IsEmpty()) << c.name;
        }
    }

    // The killed vesk's folder is removed by the next extraction; the others stay.
    converter("echo converted");
    const RunResult next = vesk({"system", "extract"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(scratchFolders(), ::testing::UnorderedElementsAre(live.filename().string(),
                                                                   foreign.filename().string()));
    EXPECT_TRUE(fs::exists(live / "inner"));
}

TEST_F(ConverterLifetimeE2e, EveryConverterRunsUnderTheMemoryBound) {
    if (HasFatalFailure()) return;
    const fs::path bound = home.root() / "bound";
    converter("ulimit -d > '" + bound.string() + "'\necho converted");
    const RunResult extract = vesk({"system", "extract"});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    // Kilobytes: 4 GiB of data (heap and private writable memory).
    EXPECT_EQ(readFile(bound), "4194304\n");
}

}  // namespace
}  // namespace vesk::e2e

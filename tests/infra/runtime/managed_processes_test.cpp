#include "common/model_ports_lock.hpp"
#include "vesk/infra/runtime/managed_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "infra/runtime/artifact_fixtures.hpp"
#include "infra/runtime/runtime_test_support.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

using namespace std::chrono_literals;
using Kind = ManagedProcesses::ProcessKind;
using testing::shell;

// Short limits keep the failing starts quick. With a 50 ms poll inside a 1 s readiness limit,
// about twenty polls fit before a start times out, so scripts meant never to become ready sleep
// far longer than that.
ManagedProcesses::Timing fastTiming() {
    ManagedProcesses::Timing timing;
    timing.readinessLimit = 1s;
    timing.pollInterval = 50ms;
    timing.healthTimeout = 1s;
    timing.connectTimeout = 1s;
    timing.stopGrace = 300ms;
    timing.killWait = 2s;
    return timing;
}

// Member order matters here. dir_ must exist before artifacts_ is built from it, and processes_
// keeps a pointer to artifacts_, so it has to be destroyed first. portsLock_ comes before
// everything else, so it is taken before port_ is picked and released last.
class ManagedProcessesTest : public ::testing::Test {
protected:
    ManagedProcessesTest()
        : artifacts_(dir_ / "data", "linux-x86_64",
                     testing::manifestText({testing::row("rapidocr", "3.4.0", "linux-x86_64",
                                                                   "http://127.0.0.1:9/rapidocr", "server",
                                                                   "file", "rapidocr", true)}),
                     std::make_unique<CurlArtifactHttpClient>()),
          processes_(&artifacts_, fastTiming()) {}

    // A launch of `script` whose health checks go to the loopback server.
    ManagedProcesses::Launcher launcher(const std::string& script, int port,
                                        std::optional<std::filesystem::path> transient = std::nullopt) {
        // Copies script, port and transient, so the launcher may outlive the call that built it,
        // but reaches launches_ through the fixture. The counter therefore measures how often the
        // manager asked for a launch, not how many processes survived. The transient file is
        // written on each call, as a relaunch needs it again.
        return [=, this] {
            ++launches_;
            if (transient) testing::writeFile(*transient, "[EMBED]\n");
            return ManagedProcesses::Launch(shell(script), dir_.root(), port, transient);
        };
    }

    // Returns only the message, after checking the error code and remediation shared by the start
    // failures tested through it. It uses ADD_FAILURE and an empty result because FAIL() returns
    // void and cannot be used in a function that returns a string.
    std::string startFailure(const ManagedProcesses::Launcher& launch) {
        try {
            processes_.ensureRunning(Kind::LLAMA, launch);
        } catch (const app::AppException& e) {
            EXPECT_EQ(e.error().code, app::AppError::Code::OPERATION_FAILED);
            EXPECT_EQ(e.error().remediation, "Run `vesk system pull`, then retry.");
            return e.error().message;
        }
        ADD_FAILURE() << "the start did not fail";
        return {};
    }

    // The stand-in model server on `port`, recording its requests.
    std::string standIn(int port, const std::string& switches = "") const {
        // exec replaces the shell with the server, so the process the manager started is the
        // server itself and a pid written earlier with $$ stays valid. A caller that wants the
        // shell to stay alive has to strip this prefix.
        return std::string("exec ") + VESK_STAND_IN_MODEL_SERVER + " --port " + std::to_string(port) + " --record " +
               (dir_ / "requests").string() + " " + switches;
    }
    int healthRequests() const {
        int count = 0;
        std::ifstream in(dir_ / "requests");
        // Counts recorded lines that begin with /health. If no server has written the file yet,
        // the stream fails to open and the count is 0.
        for (std::string line; std::getline(in, line);) count += line.rfind("/health", 0) == 0 ? 1 : 0;
        return count;
    }

    vesk::testing::ModelPortsLock portsLock_;
    vesk::testing::TempTree dir_;
    ManagedArtifacts artifacts_;
    ManagedProcesses processes_;
    const int port_ = testing::unusedPort();
    // A plain int, so it is only valid while launcher calls do not overlap. The test that starts
    // several managers at once counts with its own atomic instead.
    int launches_ = 0;
};

TEST_F(ManagedProcessesTest, ALiveServerIsReusedWithoutAHealthRequest) {
    const std::filesystem::path preset = dir_ / ".vesk-llama-1.ini";
    const std::string endpoint = processes_.ensureRunning(Kind::LLAMA, launcher(standIn(port_), port_, preset));
    EXPECT_EQ(endpoint, "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_FALSE(std::filesystem::exists(preset)) << "the preset is needed only while starting";
    // Taken after the first start, whose readiness polling has already recorded some requests. The
    // second call must leave this number unchanged, which shows that reuse rests on the process
    // being alive and not on another probe.
    const int probes = healthRequests();
    EXPECT_EQ(processes_.ensureRunning(Kind::LLAMA, launcher(standIn(port_), port_)), endpoint);
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(healthRequests(), probes);
}

TEST_F(ManagedProcessesTest, ConcurrentFirstRequestsStartOneProcess) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        // Each thread builds its own launcher, but only one of the four may be called. The others
        // have to wait for that start and share its result.
        callers.emplace_back([&] { processes_.ensureRunning(Kind::LLAMA, launcher(standIn(port_), port_)); });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(launches_, 1);
}

TEST_F(ManagedProcessesTest, PollsUntilTheFirst200) {
    processes_.ensureRunning(Kind::LLAMA, launcher(standIn(port_, "--unavailable-requests 3"), port_));
    // Three refused requests and then the first 200 make four. A fifth would mean that polling
    // went on after success.
    EXPECT_EQ(healthRequests(), 4);
}

TEST_F(ManagedProcessesTest, A200FromAnotherProgramOnThePortIsNotReadiness) {
    // Our child never binds the port; the program that holds it answers 200.
    testing::LoopbackServer other;
    try {
        // The child sleeps for 30 s, well past the 1 s limit, so the start has to end in the
        // readiness timeout and not in an early exit.
        processes_.ensureRunning(Kind::LLAMA, launcher("exec sleep 30", other.port()));
        FAIL() << "took another program's server for its own";
    } catch (const app::AppException& e) {
        EXPECT_EQ(e.error().message, "Managed runtime could not start: llama Managed runtime readiness check timed out: llama");
    }
    // Proves that the other server was really asked. Without this, the test would also pass if no
    // health check had been sent.
    EXPECT_GT(other.healthRequests(), 0);
}

TEST_F(ManagedProcessesTest, StartFailuresCarryTheLabelTheCauseAndTheLastOutput) {
    const int nobody = testing::unusedPort();
    std::string longOutput;
    // Pads the number to five digits, so 7 becomes line00007, matching the %05d in the script
    // below. Each line is then exactly 10 bytes with its newline, 20000 bytes in all.
    for (int i = 0; i < 2000; ++i) longOutput += "line" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i) + "\n";
    // The message keeps the last 8192 bytes, not whole lines. That is 819 full lines, line01181 to
    // line01999, plus 2 bytes of the line before, so the expected text begins with "0" and a
    // newline. The cases below also expect the final newline to be trimmed.
    const std::string lastOutput = longOutput.substr(longOutput.size() - 8192);
    struct Case {
        const char* name;
        std::string script;
        int port;
        std::string message;
    } cases[] = {
        {"silent exit", "exit 3", nobody,
         "Managed runtime could not start: llama Managed runtime exited during startup: llama"},
        {"long output then exit",
         "i=0; while [ $i -lt 2000 ]; do printf 'line%05d\\n' $i; i=$((i+1)); done; exit 1", nobody,
         "Managed runtime could not start: llama Managed runtime exited during startup: llama\n" +
             lastOutput.substr(0, lastOutput.size() - 1)},
        {"never ready", "echo loading model; exec sleep 30", nobody,
         "Managed runtime could not start: llama Managed runtime readiness check timed out: llama\nloading model"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path preset = dir_ / "preset.ini";
        // The cases share one fixture, so launches are compared as a difference and not as a
        // total.
        const int before = launches_;
        EXPECT_EQ(startFailure(launcher(c.script, c.port, preset)), c.message) << c.name;
        EXPECT_FALSE(std::filesystem::exists(preset)) << c.name;
        // The port is free, so nothing explains the exit but the server itself.
        EXPECT_EQ(launches_ - before, 1) << c.name << ": started again on a free port";
    }
}

TEST_F(ManagedProcessesTest, AnExecutableThatCannotStartIsWrapped) {
    const std::filesystem::path preset = dir_ / "preset.ini";
    // Does not use launcher(), because that wraps the command in a shell. The shell itself would
    // start and then exit, giving the startup exit message instead of the failure to execute a
    // path that does not exist.
    const std::string message = startFailure([&] {
        testing::writeFile(preset, "x");
        return ManagedProcesses::Launch({(dir_ / "llama-server").string()}, dir_.root(), port_, preset);
    });
    EXPECT_EQ(message, "Managed runtime could not start: llama Cannot start " + (dir_ / "llama-server").string() +
                           ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(preset));
}

TEST_F(ManagedProcessesTest, ALauncherAppExceptionPassesUnchanged) {
    try {
        // The explicit return type is needed because the body only throws. The lambda would
        // otherwise return void and not fit a launcher that yields a Launch. The error must arrive
        // without the "Managed runtime could not start" prefix that other start failures get.
        processes_.ensureRunning(Kind::OCR, []() -> ManagedProcesses::Launch {
            throw app::AppException(app::AppError::Code::OPERATION_FAILED, "Managed artifact is unavailable: rapidocr",
                                    "Run `vesk system pull --refresh`, then retry.");
        });
        FAIL();
    } catch (const app::AppException& e) {
        EXPECT_EQ(e.error().message, "Managed artifact is unavailable: rapidocr");
    }
}

TEST_F(ManagedProcessesTest, AServerKilledFromOutsideIsRestartedAndItsExitLogged) {
    const std::filesystem::path log = dir_ / "vesk.log";
    Logging::configure(log);
    const std::filesystem::path pidFile = dir_ / "pid";
    // The pid is written before the server replaces the shell, so by the time the server answers
    // its health check the file is there and names the server process.
    const std::string script = "echo serving on the loopback; echo $$ > " + pidFile.string() + "; " + standIn(port_);
    processes_.ensureRunning(Kind::LLAMA, launcher(script, port_));
    const long first = testing::readPid(pidFile);
    // Must stop the test here, because kill with 0 or a negative pid signals whole groups of
    // processes, including the test's own.
    ASSERT_GT(first, 0);
    // Removed so that the pid read after the restart can only come from the second process.
    std::filesystem::remove(pidFile);
    ::kill(static_cast<pid_t>(first), SIGKILL);
    // SIGKILL takes effect asynchronously. Waiting for the zombie state ensures that the next call
    // meets a child that has exited but has not been reaped, and not one that still looks alive.
    ASSERT_TRUE(testing::waitUntil([&] { return testing::isReapableZombie(first); }));

    processes_.ensureRunning(Kind::LLAMA, launcher(script, port_));
    EXPECT_EQ(launches_, 2);
    const long second = testing::readPid(pidFile);
    EXPECT_NE(second, first);
    EXPECT_TRUE(testing::processExists(second));
    Logging::configure();
    const std::string text = vesk::testing::readFile(log);
    EXPECT_NE(text.find("Managed runtime llama exited; restarting. Last output:\nserving on the loopback"),
              std::string::npos)
        << text;
}

TEST_F(ManagedProcessesTest, StopAllEndsEveryProcessEvenOneIgnoringTheRequest) {
    processes_.stopAll();  // nothing running: nothing happens
    const std::filesystem::path pidFile = dir_ / "pid";
    const std::filesystem::path serverPidFile = dir_ / "server.pid";
    // A launcher that ignores the termination request and keeps the server below it.
    const std::string stubborn = "trap '' TERM; echo $$ > " + pidFile.string() + "; " +
                                 standIn(port_).substr(5) + " & echo $! > " + serverPidFile.string() +
                                 "; while :; do sleep 0.05; done";
    processes_.ensureRunning(Kind::LLAMA, launcher(stubborn, port_));
    const long pid = testing::readPid(pidFile);
    const long serverPid = testing::readPid(serverPidFile);
    ASSERT_GT(pid, 0);
    const int ocrPort = testing::unusedPort();
    // Leaves launches_ alone, so the final count of 2 covers the two LLAMA starts only.
    processes_.ensureRunning(Kind::OCR, [&] {
        return ManagedProcesses::Launch(shell(standIn(ocrPort)), dir_.root(), ocrPort);
    });
    processes_.stopAll();
    EXPECT_FALSE(testing::processExists(pid));
    ::kill(static_cast<pid_t>(serverPid), SIGKILL);  // below the launcher: ours to end here
    // A new port keeps this start independent of how soon the killed server's port becomes free
    // again.
    const int nextPort = testing::unusedPort();
    processes_.ensureRunning(Kind::LLAMA, launcher(standIn(nextPort), nextPort));
    EXPECT_EQ(launches_, 2) << "a stopped kind starts again on the next request";
}

TEST_F(ManagedProcessesTest, TransientFileIsDeletedWhenTheProcessStops) {
    const std::filesystem::path preset = dir_ / "preset.ini";
    processes_.ensureRunning(Kind::LLAMA, [&] {
        testing::writeFile(preset, "x");
        return ManagedProcesses::Launch(shell(standIn(port_)), dir_.root(), port_, preset);
    });
    // The start has already deleted the file once. Creating it again shows that stopping deletes
    // it too, whoever wrote it.
    testing::writeFile(preset, "recreated by someone while running");
    processes_.stopAll();
    EXPECT_FALSE(std::filesystem::exists(preset));
}

TEST_F(ManagedProcessesTest, AServerThatLostItsPortToAnotherProgramIsStartedOnAFreshOne) {
    // The first launch names a port another program holds, and its server
    // exits as it would when its bind fails; the next launch gets a free port.
    testing::LoopbackServer squatter;
    std::vector<int> ports = {squatter.port(), port_};
    const std::string endpoint = processes_.ensureRunning(Kind::LLAMA, [&] {
        // Launch 0 gets the held port and launch 1 the free one. A third launch would make at()
        // throw, so endless retrying fails the test instead of hanging it.
        const int port = ports.at(launches_++);
        // The 0.3 s delay spans several 50 ms polls, so the other program can answer while our
        // child is still alive. Its later exit leads to a new launch because the port is held,
        // whereas an exit on a free port is reported at once.
        return ManagedProcesses::Launch(shell(port == squatter.port() ? "sleep 0.3; exit 1" : standIn(port)),
                                        dir_.root(), port);
    });
    EXPECT_EQ(endpoint, "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(launches_, 2);
}

TEST_F(ManagedProcessesTest, ManagersOfOneDataDirectoryStartingTogetherNeverTakeOneAnothersPort) {
    // Each start probes the range from its first port, as the model server's
    // launch does; without turns the first probes all find the same port free.
    std::filesystem::create_directories(artifacts_.dataDirectory());
    const std::filesystem::path log = dir_ / "vesk.log";
    Logging::configure(log);
    constexpr int kManagers = 6;
    std::vector<std::unique_ptr<ManagedProcesses>> managers;
    for (int i = 0; i < kManagers; ++i) managers.push_back(std::make_unique<ManagedProcesses>(&artifacts_, fastTiming()));
    std::atomic<int> launches = 0;
    // A start barrier: each thread counts itself down and spins until the last one arrives, so
    // that all six calls begin as close together as possible.
    std::atomic<int> waiting = kManagers;
    std::vector<std::string> endpoints(kManagers);
    std::vector<std::thread> starts;
    for (int i = 0; i < kManagers; ++i) {
        starts.emplace_back([&, i] {
            --waiting;
            while (waiting > 0) std::this_thread::yield();
            try {
                endpoints[i] = managers[i]->ensureRunning(Kind::LLAMA, [&] {
                    ++launches;
                    const int port = ManagedProcesses::findAvailablePort(port_, port_ + 40);
                    return ManagedProcesses::Launch(shell(standIn(port)), dir_.root(), port);
                });
            } catch (const std::exception& e) {
                // An exception leaving a thread function would terminate the test program. Storing
                // its text instead makes the endpoint check at the end fail and print the cause.
                endpoints[i] = e.what();
            }
        });
    }
    for (std::thread& start : starts) start.join();
    // The managers live until every start has returned, so the endpoints compared below belong to
    // servers that were held at the same time and not to one port used twice in turn.
    managers.clear();
    Logging::configure();
    // One launch per manager means that no start lost its port and had to try again. Distinct
    // endpoints alone would not show that.
    EXPECT_EQ(launches, kManagers) << vesk::testing::readFile(log);
    std::set<std::string> distinct(endpoints.begin(), endpoints.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kManagers));
    for (const std::string& endpoint : endpoints) EXPECT_EQ(endpoint.rfind("http://127.0.0.1:", 0), 0u) << endpoint;
}

TEST_F(ManagedProcessesTest, OcrServerLaunchLine) {
    const std::filesystem::path executable = ManagedArtifacts::liveEntry(artifacts_.liveTree(), artifacts_.platformArtifacts().at(0));
    // Puts an executable where the manager looks for the live artifact. Only the resulting Launch
    // is inspected, so the script's content does not matter.
    testing::writeFile(executable, "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    const ManagedProcesses::Launch launch = processes_.ocrLaunch();
    ASSERT_EQ(launch.commandLine().size(), 6u);
    EXPECT_EQ(launch.commandLine()[0], executable.string());
    // Leaves out the first element, the executable, and the last, the port, because both vary and
    // are checked separately.
    EXPECT_EQ(std::vector<std::string>(launch.commandLine().begin() + 1, launch.commandLine().end() - 1),
              std::vector<std::string>({"serve", "--host", "127.0.0.1", "--port"}));
    EXPECT_EQ(launch.commandLine()[5], std::to_string(launch.port()));
    // The exact port depends on what is free on the machine, so only the range 9003..9020, both
    // ends included, can be checked.
    EXPECT_GE(launch.port(), 9003);
    EXPECT_LE(launch.port(), 9020);
    EXPECT_EQ(launch.workingDirectory(), executable.parent_path());
    EXPECT_FALSE(launch.transientFile());
}

TEST_F(ManagedProcessesTest, OcrStartFailsWithTheRangeWhenEveryPortIsTaken) {
    const std::filesystem::path executable = ManagedArtifacts::liveEntry(artifacts_.liveTree(), artifacts_.platformArtifacts().at(0));
    const std::filesystem::path ran = dir_ / "ran";
    // The script leaves a file behind if it ever runs. Its absence at the end shows that the start
    // failed before any process was created.
    testing::writeFile(executable, "#!/bin/sh\ntouch " + ran.string() + "\nexec sleep 30\n");
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    // Ports other programs already hold stay taken; the rest are taken here.
    std::vector<testing::HeldPort> holders;
    for (int port = 9003; port <= 9020; ++port) holders.emplace_back(port);
    try {
        processes_.ensureOcrEndpoint();
        FAIL();
    } catch (const app::AppException& e) {
        EXPECT_EQ(e.error().message,
                  "Managed runtime could not start: ocr No managed runtime port is available in 9003..9020");
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(ManagedProcessesPortTest, FindsTheFirstFreePortOfTheRange) {
    // Three consecutive free ports, the first two then taken.
    int first = 0;
    for (int port = 42000; port < 43000 && first == 0; ++port) {
        // Stops at the first run of three free ports; first stays 0 if there is none. With 42000
        // to 42002 free, the two servers below take 42000 and 42001, and the search has to return
        // 42002.
        if (canBindLoopbackPort(port) && canBindLoopbackPort(port + 1) && canBindLoopbackPort(port + 2)) first = port;
    }
    ASSERT_NE(first, 0);
    httplib::Server a, b;
    ASSERT_TRUE(a.bind_to_port("127.0.0.1", first));
    ASSERT_TRUE(b.bind_to_port("127.0.0.1", first + 1));
    EXPECT_EQ(ManagedProcesses::findAvailablePort(first, first + 2), first + 2);
    try {
        // Both ends of the range are inclusive and both ports are taken, so nothing is left. The
        // static search throws a plain IoError; the start prefix seen in the OCR test is added by
        // the caller.
        ManagedProcesses::findAvailablePort(first, first + 1);
        FAIL();
    } catch (const support::IoError& e) {
        EXPECT_EQ(std::string(e.what()), "No managed runtime port is available in " + std::to_string(first) + ".." +
                                             std::to_string(first + 1));
    }
}

TEST(ManagedProcessesConstructionTest, RequiresItsArgumentsByName) {
    try {
        // MissingValue carries just the parameter name as its text, so the checks show which
        // argument was rejected.
        ManagedProcesses processes(nullptr);
        FAIL();
    } catch (const support::MissingValue& e) {
        EXPECT_STREQ(e.what(), "artifacts");
    }
    try {
        ManagedProcesses::Launch launch({"/bin/true"}, std::nullopt, 1);
        FAIL();
    } catch (const support::MissingValue& e) {
        EXPECT_STREQ(e.what(), "workingDirectory");
    }
}

}  // namespace
}  // namespace vesk::infra

// The model server runtime against the stand-in model server, started through
// the real process manager from a live artifact tree: launch line and preset,
// the 503 retry loop, start failures, restart after a death.
#include "vesk/infra/runtime/llama_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <thread>

#include "infra/runtime/llama_runtime_fixture.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::LlamaRuntimeFixture;

// Passing 0 as the position makes rfind look at the start of the line only, so this is a prefix
// test. The callers pass "/tokenize " with its trailing space, so a longer path that begins the
// same way is not counted.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

class LlamaRuntimeTest : public LlamaRuntimeFixture {
protected:
    // Sends a request that is expected to fail while the server starts and hands back the error's
    // message for the caller to match. The remedy is checked here, so each case of a failing start
    // covers it too. Exceptions of other types are not caught and end the test.
    std::string startFailure() {
        try {
            runtime.post(tokenize());
        } catch (const app::AppException& e) {
            EXPECT_EQ(e.error().remediation, "Run `vesk system pull`, then retry.");
            return e.error().message;
        }
        ADD_FAILURE() << "the start did not fail";
        return {};
    }

    std::filesystem::path serverDirectory() const { return entries.at("llama-server").parent_path(); }

    // The started servers still running (a start that lost its port to a
    // parallel test has ended).
    std::vector<long> runningServers() const {
        // The recorded pids include servers that have already ended. A killed child stays in the
        // process table as a zombie until its parent reaps it, so state 'Z' counts as ended just
        // like state 0.
        std::vector<long> running;
        for (const std::string& pid : recorded("pids")) {
            const char state = testing::processState(std::stol(pid));
            if (state != 0 && state != 'Z') running.push_back(std::stol(pid));
        }
        return running;
    }
};

TEST_F(LlamaRuntimeTest, StartsTheServerWithTheLaunchLineAndPresetOnce) {
    standIn();
    EXPECT_EQ(runtime.post(tokenize()).statusCode, 200);
    // A parallel test may take the chosen port first; the start then moves on to another.
    const std::size_t starts = recorded("pids").size();
    // The count is compared with the one taken after the first request, not with 1, because a
    // start that lost its port has already recorded a pid of its own.
    EXPECT_EQ(runtime.post(tokenize()).statusCode, 200);
    EXPECT_EQ(recorded("pids").size(), starts) << "one server for both requests";

    const std::vector<std::string> args = recorded("args");
    // Nine words: two each for the host, the port, the preset and the model limit, and one for the
    // autoload switch. The assertion stops the test here, before the indexing below could run past
    // the end.
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "--host");
    EXPECT_EQ(args[1], "127.0.0.1");
    EXPECT_EQ(args[2], "--port");
    EXPECT_GE(std::stoi(args[3]), 8088);
    EXPECT_LE(std::stoi(args[3]), 8187);
    EXPECT_EQ(args[4], "--models-preset");
    // The name carries the pid of the program that wrote the preset, followed by a UUID. The pid
    // lets a later launch tell a leftover from the preset of a program that still runs; the UUID
    // keeps two launches of one program apart.
    const std::regex presetName("\\.vesk-llama-" + std::to_string(::getpid()) +
                                "-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.ini");
    EXPECT_EQ(std::filesystem::path(args[5]).parent_path(), serverDirectory());
    EXPECT_TRUE(std::regex_match(std::filesystem::path(args[5]).filename().string(), presetName)) << args[5];
    EXPECT_FALSE(std::filesystem::exists(args[5])) << "the preset is deleted once the server is ready";
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
              std::vector<std::string>({"--models-max", "5", "--models-autoload"}));

    const auto entry = [&](const char* id) { return entries.at(id).string(); };
    // The whole text is compared, so the order of the sections, the blank line after each one and
    // the sizes are all fixed by this test. VISION is the one section with a second file, its
    // mmproj.
    std::string expected = "[EMBED]\nmodel = " + entry("embed") +
                           "\nembeddings = true\nctx-size = 2048\nbatch-size = 2048\nubatch-size = 2048\n\n"
                           "[EXPAND]\nmodel = " + entry("expand") + "\nctx-size = 2048\n\n"
                           "[RERANK]\nmodel = " + entry("rerank") +
                           "\nreranking = true\nctx-size = 4096\nbatch-size = 2048\nubatch-size = 2048\n\n"
                           "[VISION]\nmodel = " + entry("vision") + "\nmmproj = " + entry("vision-mmproj") +
                           "\nctx-size = 32768\n\n"
                           "[OCR_CLEANUP]\nmodel = " + entry("ocr-cleanup") + "\nctx-size = 16384\n\n";
    // The preset itself is gone by now, as checked above, so its text is read from the copy in the
    // record directory.
    EXPECT_EQ(vesk::testing::readFile(dir.root() / "record" / "preset"), expected);

    // The key reaches the server through its environment, never its command line.
    const std::string key = recorded("key").at(0);
    // 64 hexadecimal digits are 32 bytes. On Linux the command line of a process can usually be
    // read by other users through /proc, which is why no argument may contain the key.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    for (const std::string& arg : args) EXPECT_EQ(arg.find(key), std::string::npos);
}

TEST_F(LlamaRuntimeTest, EachLaunchTakesTheFirstFreePortAndANewPreset) {
    standIn();
    // Other tests take and free ports of the range at the same time, so the
    // holder may lose a race for the port it found and tries the next one.
    std::optional<testing::HeldPort> holder;
    // 0 stands for "no port held yet"; it lies outside the range that is searched, so it cannot be
    // mistaken for a result.
    int held = 0;
    for (int attempt = 0; attempt < 20 && held == 0; ++attempt) {
        const int candidate = ManagedProcesses::findAvailablePort(LlamaRuntime::kFirstPort, LlamaRuntime::kLastPort);
        // emplace destroys the previous holder before it makes the new one, so at most one port is
        // held at a time. The last holder lives to the end of the test, which keeps the port taken
        // while both launches are made.
        holder.emplace(candidate);
        if (holder->held()) held = candidate;
    }
    ASSERT_NE(held, 0);
    const ManagedProcesses::Launch one = runtime.launch();
    const ManagedProcesses::Launch two = runtime.launch();
    EXPECT_NE(one.port(), held);
    EXPECT_GE(one.port(), LlamaRuntime::kFirstPort);
    EXPECT_LE(one.port(), LlamaRuntime::kLastPort);
    // Both must be set before they are dereferenced below. The launches are built without sending
    // a request, so the test removes their preset files itself.
    ASSERT_TRUE(one.transientFile() && two.transientFile());
    EXPECT_NE(*one.transientFile(), *two.transientFile());
    EXPECT_TRUE(std::filesystem::exists(*one.transientFile()));
    std::filesystem::remove(*one.transientFile());
    std::filesystem::remove(*two.transientFile());
}

TEST_F(LlamaRuntimeTest, RetriesWhileTheModelLoads) {
    standIn("--loading-requests 3");
    const ManagedRuntimeHttp::Response response = runtime.post(tokenize());
    EXPECT_EQ(response.statusCode, 200);
    // Three answers of 503 and then the one that succeeds: 3 + 1 = 4 requests for a single post.
    EXPECT_EQ(countOf(recorded("requests"), "/tokenize "), 4u);
}

TEST_F(LlamaRuntimeTest, A503PastTheTimeOutIsReturnedAsTheAnswer) {
    standIn("--loading-requests 1000000");
    // The server would go on loading far longer than 300 ms, so the time-out ends the loop. The
    // last 503 then comes back as an ordinary response, not as an exception.
    const ManagedRuntimeHttp::Response response = runtime.post(tokenize(std::chrono::milliseconds(300)));
    EXPECT_EQ(response.statusCode, 503);
    EXPECT_THAT(response.body, HasSubstr("Loading model"));
    // How many retries fit into the time depends on the machine, so only the lower bound is fixed:
    // two requests prove that at least one retry took place.
    EXPECT_GE(countOf(recorded("requests"), "/tokenize "), 2u);
}

TEST_F(LlamaRuntimeTest, StartFailuresNameTheServerAndItsLastOutput) {
    struct Case {
        const char* name;
        std::string script;
        std::string message;
    } cases[] = {
        {"exits at once", "echo 'error: failed to load model preset'; exit 1",
         "Managed runtime could not start: llama Managed runtime exited during startup: llama\n"
         "error: failed to load model preset"},
        {"never ready",
         std::string("exec ") + VESK_STAND_IN_MODEL_SERVER + " --port \"$port\" --unavailable-requests 1000000",
         "Managed runtime could not start: llama Managed runtime readiness check timed out: llama\nPORT "},
    };
    for (const Case& c : cases) {
        serverScript(c.script);
        // Only the start of the message is compared. In the second case it goes on after "PORT "
        // with output that differs from run to run.
        EXPECT_THAT(startFailure(), StartsWith(c.message)) << c.name;
        // A start that fails must delete its preset as well; otherwise each failed attempt would
        // leave a file beside the server.
        for (const auto& file : std::filesystem::directory_iterator(serverDirectory())) {
            EXPECT_FALSE(file.path().filename().string().starts_with(".vesk-llama-")) << c.name << ": " << file.path();
        }
    }
}

TEST_F(LlamaRuntimeTest, AMissingArtifactFailsWithTheStoreError) {
    standIn();
    // The preset lists every model, so one missing file is enough to stop the start, whichever
    // model the request is for.
    std::filesystem::remove(entries.at("rerank"));
    try {
        runtime.post(tokenize());
        FAIL();
    } catch (const app::AppException& e) {
        EXPECT_EQ(e.error().code, app::AppError::Code::OPERATION_FAILED);
        EXPECT_THAT(e.error().message, StartsWith("Managed artifact"));
    }
    EXPECT_TRUE(recorded("pids").empty()) << "nothing is started without every artifact";
}

TEST_F(LlamaRuntimeTest, AServerKilledBetweenRequestsIsStartedAgain) {
    standIn();
    ASSERT_EQ(runtime.post(tokenize()).statusCode, 200);
    const std::vector<long> first = runningServers();
    ASSERT_EQ(first.size(), 1u);
    ::kill(static_cast<pid_t>(first[0]), SIGKILL);
    // The signal takes effect asynchronously. Without this wait the next request could still reach
    // the dying server and fail in transport, which is not retried, instead of finding it dead.
    ASSERT_TRUE(testing::waitUntil([&] { return testing::isReapableZombie(first[0]); }));
    EXPECT_EQ(runtime.post(tokenize()).statusCode, 200);
    const std::vector<long> second = runningServers();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
}

TEST_F(LlamaRuntimeTest, ATransportFailureIsReportedAndNotRetried) {
    standIn("--fault drop-connection");
    try {
        runtime.post(tokenize());
        FAIL();
    } catch (const app::AppException& e) {
        EXPECT_EQ(e.error().code, app::AppError::Code::OPERATION_FAILED);
        EXPECT_THAT(e.error().message, StartsWith("Could not call the managed llama runtime. "));
    }
    // Exactly one recorded request shows that the post was not sent again after the connection
    // broke. Only a 503 answer leads to another attempt.
    EXPECT_EQ(countOf(recorded("requests"), "/tokenize "), 1u);
}

TEST_F(LlamaRuntimeTest, ConcurrentFirstRequestsShareOneServer) {
    standIn();
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] { ok += runtime.post(tokenize()).statusCode == 200 ? 1 : 0; });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(ok, 4);
    // Running servers are counted, not started ones, since a start that lost its port to a
    // parallel test also leaves a pid in the record.
    EXPECT_EQ(runningServers().size(), 1u);
}

TEST(LlamaRuntimeConstructionTest, RequiresItsCollaboratorsByName) {
    vesk::testing::TempTree dir;
    ManagedArtifacts artifacts(dir.root(), "linux-x86_64", testing::runtimeManifest(),
                               std::make_unique<CurlArtifactHttpClient>());
    ManagedProcesses processes(&artifacts);
    struct Case {
        ManagedArtifacts* artifacts;
        ManagedProcesses* processes;
        const char* name;
    } cases[] = {{nullptr, &processes, "artifacts"}, {&artifacts, nullptr, "processes"}};
    // Each case leaves out one collaborator and passes the other, so the text of the exception
    // must be the name of the one that is null.
    for (const Case& c : cases) {
        try {
            LlamaRuntime runtime(c.artifacts, c.processes);
            ADD_FAILURE() << c.name;
        } catch (const support::MissingValue& e) {
            EXPECT_STREQ(e.what(), c.name);
        }
    }
    // The server comes first and only once, followed by the files of the roles in the order of the
    // preset's sections.
    EXPECT_EQ(LlamaRuntime::requiredArtifactIds(),
              std::vector<std::string>({"llama-server", "embed", "expand", "rerank", "vision", "vision-mmproj",
                                        "ocr-cleanup"}));
}

}  // namespace
}  // namespace vesk::infra

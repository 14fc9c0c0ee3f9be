// Vector and hybrid search end to end on the real model server: the live
// artifact tree of a fresh data home holds the llama-server build and the small
// generated models of the test set-up, as a pull would leave them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "common/model_ports_lock.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"
#include "vesk/infra/runtime/child_process.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::SizeIs;

fs::path pathFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? fs::path() : fs::path(value);
}

std::string readFileIfAny(const fs::path& file) { return fs::exists(file) ? readFile(file) : std::string(); }

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class ManagedRuntimeE2e : public ::testing::Test {
protected:
    vesk::testing::ModelPortsLock portsLock;
    E2eHome home;
    fs::path workspace = home.root() / "ws";

    void SetUp() override {
        const fs::path server = pathFrom("VESK_LLAMA_SERVER");
        const fs::path models = pathFrom("VESK_LLAMA_MODELS");
        if (server.empty() || models.empty()) {
            // The test command always provides the server; only a bare local run may lack it.
            if (std::getenv("CI") != nullptr) FAIL() << "VESK_LLAMA_SERVER and VESK_LLAMA_MODELS are not set";
            GTEST_SKIP() << "VESK_LLAMA_SERVER/VESK_LLAMA_MODELS unset: run `bash scripts/test.sh`, or export the two "
                            "lines `bash scripts/build-llama.sh` prints";
        }
        // The vision and OCR clean-up models are never loaded by these commands: stand-in files suffice.
        entries = layOutLiveTree(home.dataHome(), {{"llama-server", server},
                                                   {"embed", models / "embed.gguf"},
                                                   {"expand", models / "expand.gguf"},
                                                   {"rerank", models / "rerank.gguf"}});
        fs::create_directories(workspace);
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        fs::copy(std::string(VESK_FIXTURES_DIR) + "/sample", workspace / "sample", fs::copy_options::recursive);
        RunResult added = vesk({"project", "add", "sample", "--name", "sample"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    // Two threads per model instance keep the machine usable for parallel tests.
    RunResult vesk(const std::vector<std::string>& args) {
        return runVesk(home, args, {.workingDirectory = workspace, .environment = {{"LLAMA_ARG_THREADS", "2"}}});
    }

    // The model-server starts the log records, each on a port of 8088..8187.
    std::vector<int> serverStarts() {
        std::vector<int> ports;
        static const std::regex ready("Managed runtime llama ready at http://127\\.0\\.0\\.1:([0-9]+)");
        for (const std::string& line : logLinesWith(home.stateHome(), "Managed runtime llama ready at")) {
            std::smatch match;
            if (std::regex_search(line, match, ready)) ports.push_back(std::stoi(match[1]));
        }
        return ports;
    }

    std::map<std::string, fs::path> entries;
};

TEST_F(ManagedRuntimeE2e, EmbedThenVectorAndHybridSearchFindTheDocument) {
    if (IsSkipped() || HasFatalFailure()) return;
    RunResult embed = vesk({"system", "embed"});
    ASSERT_EQ(embed.exitCode, 0) << embed.err;
    EXPECT_THAT(embed.out, HasSubstr("Embedded"));

    RunResult vector = vesk({"search", "vector", "compost pile", "-f", "paths"});
    ASSERT_EQ(vector.exitCode, 0) << vector.err;
    EXPECT_EQ(vector.out.substr(0, vector.out.find('\n')), "vesk://sample/guides/compost.txt");

    // The generated expansion model writes random typed lines, so the variants are given here.
    RunResult hybrid = vesk({"search", "--lex", "compost", "--vec", "compost pile", "--hyde",
                             "Turn the compost pile every ten days.", "-f", "paths"});
    ASSERT_EQ(hybrid.exitCode, 0) << hybrid.err;
    EXPECT_THAT(hybrid.out, HasSubstr("vesk://sample/guides/compost.txt\n"));

    // One server per command, each on a port of the range, and none left behind.
    const std::vector<int> ports = serverStarts();
    EXPECT_THAT(ports, SizeIs(3));
    for (int port : ports) {
        EXPECT_GE(port, 8088);
        EXPECT_LE(port, 8187);
    }
    EXPECT_THAT(processesMentioning(home.dataHome().string()), ::testing::IsEmpty());
    for (const auto& file : fs::directory_iterator(entries.at("llama-server").parent_path())) {
        EXPECT_FALSE(file.path().filename().string().starts_with(".vesk-llama-")) << file.path();
    }
}

// The same commands with the stand-in model server behind the llama-server
// entry: its expansion always gives every kind of variant, and it can play
// the server's faults. The script translates the launch line for it.
class StandInRuntimeE2e : public ::testing::Test {
protected:
    vesk::testing::ModelPortsLock portsLock;
    E2eHome home;
    fs::path workspace = home.root() / "ws";

    void SetUp() override {
        entries = layOutLiveTree(home.dataHome(), {});
        fs::create_directories(workspace);
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        fs::copy(std::string(VESK_FIXTURES_DIR) + "/sample", workspace / "sample", fs::copy_options::recursive);
        ASSERT_EQ(vesk({"project", "add", "sample", "--name", "sample"}).exitCode, 0);
    }

    void serverScript(const std::string& body) {
        const fs::path script = entries.at("llama-server");
        fs::remove(script);
        writeFile(script, "#!/bin/sh\n"
                          "while [ $# -gt 0 ]; do case \"$1\" in --port) port=$2;; esac; shift; done\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    void standIn(const std::string& switches = "") {
        // The record file puts this home's path into the server's command line.
        serverScript(std::string("exec ") + VESK_STAND_IN_MODEL_SERVER + " --port \"$port\" --record " +
                     (home.root() / "requests").string() + " " + switches);
    }

    RunResult vesk(const std::vector<std::string>& args) { return runVesk(home, args, {.workingDirectory = workspace}); }

    std::map<std::string, fs::path> entries;
};

TEST_F(StandInRuntimeE2e, HybridSearchExpandsTheQueryThroughTheManagedServer) {
    if (HasFatalFailure()) return;
    standIn();
    ASSERT_EQ(vesk({"system", "embed"}).exitCode, 0);
    // The stand-in's variants are the query's bare words, which the search
    // keeps only when they differ from the query itself.
    RunResult hybrid = vesk({"search", "compost pile?", "-f", "paths"});
    ASSERT_EQ(hybrid.exitCode, 0) << hybrid.err;
    EXPECT_EQ(hybrid.out.substr(0, hybrid.out.find('\n')), "vesk://sample/guides/compost.txt");
    EXPECT_THAT(processesMentioning(home.root().string()), ::testing::IsEmpty());
}

TEST_F(StandInRuntimeE2e, ServerFaultsReachTheUserWithTheirCause) {
    if (HasFatalFailure()) return;
    standIn();
    ASSERT_EQ(vesk({"system", "embed"}).exitCode, 0);
    struct Case {
        const char* name;
        std::string script;
        int exitCode;
        std::string err;
    } cases[] = {
        {"503 while the model loads is waited out", std::string("exec ") + VESK_STAND_IN_MODEL_SERVER +
                                                        " --port \"$port\" --loading-requests 3",
         0, ""},
        {"a server that exits at once", "echo 'error: unknown model architecture'; exit 1", 1,
         "OPERATION_FAILED: Managed runtime could not start: llama Managed runtime exited during startup: llama\n"
         "error: unknown model architecture\nRun `vesk system pull`, then retry.\n"},
    };
    for (const Case& c : cases) {
        serverScript(c.script);
        RunResult search = vesk({"search", "vector", "compost"});
        EXPECT_EQ(search.exitCode, c.exitCode) << c.name << "\n" << search.err;
        EXPECT_THAT(search.err, HasSubstr(c.err)) << c.name;
    }
    // The port was free all along: the exit is the server's own, reported at once.
    EXPECT_THAT(logLinesWith(home.stateHome(), "lost port"), ::testing::IsEmpty());
}

TEST_F(StandInRuntimeE2e, SearchesAtTheSameTimeEachGetAServer) {
    if (HasFatalFailure()) return;
    standIn();
    ASSERT_EQ(vesk({"system", "embed"}).exitCode, 0);
    // Each search starts its own server; every start probes the same ports.
    std::vector<RunResult> results(8);
    std::vector<std::thread> searches;
    for (RunResult& result : results) {
        searches.emplace_back([&] { result = vesk({"search", "vector", "compost", "-f", "paths"}); });
    }
    for (std::thread& search : searches) search.join();
    for (const RunResult& result : results) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("vesk://sample/guides/compost.txt\n"));
    }
}

TEST_F(StandInRuntimeE2e, NoServerOutlivesAKilledVesk) {
    if (HasFatalFailure()) return;
    standIn();
    ASSERT_EQ(vesk({"system", "embed"}).exitCode, 0);
    fs::remove(home.root() / "requests");
    standIn("--loading-requests 1000000");  // the query is retried while the model "loads"
    std::map<std::string, std::string> environment = home.environment();
    auto search = infra::ChildProcess::start({veskBinary().string(), "search", "vector", "compost"}, workspace,
                                             environment);
    const auto serving = [&] {
        return readFileIfAny(home.root() / "requests").find("/v1/embeddings") != std::string::npos;
    };
    ASSERT_TRUE(waitFor(serving)) << "the search never reached the server";
    ASSERT_THAT(processesMentioning(home.root().string()), ::testing::Not(::testing::IsEmpty()));
    search->kill();
    ASSERT_TRUE(search->waitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(waitFor([&] { return processesMentioning(home.root().string()).empty(); }))
        << "the model server outlived the program";
}

}  // namespace
}  // namespace vesk::e2e

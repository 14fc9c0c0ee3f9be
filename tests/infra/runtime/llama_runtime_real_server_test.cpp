// The model server runtime with the real llama-server build of the test
// set-up and its generated models: the router starts with the preset, only
// requests that carry the runtime's key are served, and a server killed
// between two requests is started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "infra/runtime/llama_runtime_fixture.hpp"

namespace vesk::infra {
namespace {

// The pids of the processes whose command line mentions `marker`.
std::vector<long> processesMentioning(const std::string& marker) {
    std::vector<long> pids;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        try {  // a process may end while it is read
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            const std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const long pid = std::stol(name);
            if (commandLine.find(marker) != std::string::npos && testing::processState(pid) != 'Z') pids.push_back(pid);
        } catch (const std::exception&) {
        }
    }
    return pids;
}

class LlamaRuntimeRealServerTest : public testing::LlamaRuntimeFixture {
protected:
    void SetUp() override {
        const char* server = std::getenv("VESK_LLAMA_SERVER");
        const char* models = std::getenv("VESK_LLAMA_MODELS");
        if (server == nullptr || models == nullptr) {
            // The test command always provides the server; only a bare local run may lack it.
            if (std::getenv("CI") != nullptr) FAIL() << "VESK_LLAMA_SERVER and VESK_LLAMA_MODELS are not set";
            GTEST_SKIP() << "VESK_LLAMA_SERVER/VESK_LLAMA_MODELS unset: run `bash scripts/test.sh`";
        }
        for (const auto& [id, source] : std::map<std::string, std::filesystem::path>{
                 {"llama-server", server},
                 {"embed", std::filesystem::path(models) / "embed.gguf"},
                 {"expand", std::filesystem::path(models) / "expand.gguf"},
                 {"rerank", std::filesystem::path(models) / "rerank.gguf"}}) {
            std::filesystem::remove(entries.at(id));
            std::filesystem::create_symlink(source, entries.at(id));
        }
        // Model instances inherit this: two threads each keep parallel tests responsive.
        ::setenv("LLAMA_ARG_THREADS", "2", 1);
    }
    void TearDown() override { ::unsetenv("LLAMA_ARG_THREADS"); }

    // The router: the one process started with our preset option.
    long routerPid() const {
        for (long pid : processesMentioning(entries.at("llama-server").parent_path().string())) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            const std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (commandLine.find("--models-preset") != std::string::npos) return pid;
        }
        return 0;
    }
};

TEST_F(LlamaRuntimeRealServerTest, ServesOnlyKeyedRequestsAndRestartsAfterADeath) {
    if (IsSkipped() || HasFatalFailure()) return;
    const ManagedRuntimeHttp::Response tokens = runtime.post(tokenize());
    ASSERT_EQ(tokens.statusCode, 200) << tokens.body;
    EXPECT_THAT(tokens.body, ::testing::HasSubstr("\"tokens\""));

    // Another program on the machine (or a web page in a browser) has no key.
    const long router = routerPid();
    ASSERT_GT(router, 0);
    std::ifstream cmdline("/proc/" + std::to_string(router) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    ASSERT_GE(args.size(), 5u);
    const std::string endpoint = "http://127.0.0.1:" + args[4];
    auto keyless = ManagedRuntimeHttp::newClient();
    EXPECT_EQ(ManagedRuntimeHttp::postJson(keyless.get(), endpoint, "/tokenize", tokenize().payload(),
                                           std::chrono::seconds(10))
                  .statusCode,
              401);

    // Killed with its model instance running: both go, and the next request starts a new router.
    ::kill(static_cast<pid_t>(router), SIGKILL);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::isReapableZombie(router); }));
    const ManagedRuntimeHttp::Response again = runtime.post(tokenize());
    EXPECT_EQ(again.statusCode, 200) << again.body;
    const long second = routerPid();
    EXPECT_NE(second, router);
    EXPECT_GT(second, 0);

    processes.stopAll();
    EXPECT_TRUE(testing::waitUntil([&] { return processesMentioning(dir.root().string()).empty(); }))
        << "a model instance outlived its router";
}

}  // namespace
}  // namespace vesk::infra

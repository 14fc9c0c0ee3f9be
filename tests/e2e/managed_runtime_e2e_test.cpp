// Vector and hybrid search end to end on the real model server: the live
// artifact tree of a fresh data home holds the llama-server build and the small
// generated models of the test set-up, as a pull would leave them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::SizeIs;

fs::path pathFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? fs::path() : fs::path(value);
}

class ManagedRuntimeE2e : public ::testing::Test {
protected:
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

}  // namespace
}  // namespace vesk::e2e

/*
 * Checks the parts of the model server runtime that need no running server: the fixed table of
 * roles, the request value and the preset writer. The roles tie the parts together, since each one
 * names the artifacts it needs and the writer takes a map from those artifact ids to paths.
 * Writing a preset also sweeps its directory, and the last test sets up leftovers, writes one
 * preset and looks at what remains.
 */
#include "vesk/infra/runtime/llama_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

using Role = LlamaRuntime::ModelRole;

TEST(LlamaModelRoleTest, NamesAndArtifactsOfEveryRole) {
    struct Case {
        Role role;
        std::string_view name;
        std::vector<std::string> artifacts;
    };
    const std::vector<Case> cases{
        {Role::EMBED, "EMBED", {"llama-server", "embed"}},
        {Role::EXPAND, "EXPAND", {"llama-server", "expand"}},
        {Role::RERANK, "RERANK", {"llama-server", "rerank"}},
        {Role::VISION, "VISION", {"llama-server", "vision", "vision-mmproj"}},
        {Role::OCR_CLEANUP, "OCR_CLEANUP", {"llama-server", "ocr-cleanup"}},
    };
    // The sizes must agree before the loop indexes both lists. A new role therefore fails here
    // until it gets a case of its own.
    ASSERT_EQ(Role::values().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(Role::values()[i], cases[i].role);
        EXPECT_EQ(cases[i].role.name(), cases[i].name);
        EXPECT_EQ(cases[i].role.runtimeArtifactIds(), cases[i].artifacts);
    }
}

TEST(LlamaRequestTest, KeepsItsPartsAndRefusesARelativePath) {
    const LlamaRuntime::Request request("/tokenize", JsonPayload::ofText(R"({"model":"EMBED"})"),
                                        std::chrono::seconds(30));
    EXPECT_EQ(request.path(), "/tokenize");
    EXPECT_EQ(request.payload().text(), R"({"model":"EMBED"})");
    EXPECT_EQ(request.timeout(), std::chrono::seconds(30));

    // An empty path, a relative one and a full URL are all refused when the request is built,
    // before anything could be sent.
    for (const char* path : {"", "tokenize", "http://127.0.0.1/x"}) {
        SCOPED_TRACE(path);
        try {
            LlamaRuntime::Request(path, JsonPayload::ofText("{}"), std::chrono::seconds(1));
            ADD_FAILURE() << "accepted";
        } catch (const support::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Llama request path must start with '/'");
        }
    }
}

// A program killed while its server started never deleted its preset: the
// next launch removes the presets of programs that no longer run, and only those.
TEST(LlamaModelPresetTest, ALaunchRemovesThePresetsOfProgramsThatNoLongerRun) {
    vesk::testing::TempTree dir;
    long pidMax = 4194304;
    // When the file cannot be opened, the extraction leaves the preset value as it is, so the test
    // still has an upper limit to work with.
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string gone = std::to_string(pidMax + 1);  // no process can have this id
    const std::string own = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    // The flag says whether the file must survive. Only the first name is both well formed and
    // owned by a pid that cannot exist. The next two belong to running processes, and most of the
    // others break the name pattern in one place: the ending, the UUID, the pid or the leading
    // dot.
    const std::map<std::string, bool> files = {
        {".vesk-llama-" + gone + "-" + uuid + ".ini", false},
        {".vesk-llama-" + own + "-" + uuid + ".ini", true},
        {".vesk-llama-" + parent + "-" + uuid + ".ini", true},
        {".vesk-llama-" + gone + "-" + uuid + ".ini.txt", true},
        {".vesk-llama-" + gone + "-short.ini", true},
        {".vesk-llama--" + uuid + ".ini", true},
        {".vesk-llama-x" + gone + "-" + uuid + ".ini", true},
        {"vesk-llama-" + gone + "-" + uuid + ".ini", true},
        {"llama-server", true},
    };
    for (const auto& [name, kept] : files) vesk::testing::writeFile(dir / name, "x");
    // This UUID ends in f where the files use e, so the directory does not collide with the first
    // file although its name matches the pattern just as well.
    const std::filesystem::path folder = dir / (".vesk-llama-" + gone + "-0f8fad5b-d9cb-469f-a165-70867728950f.ini");
    std::filesystem::create_directories(folder);

    std::map<std::string, std::filesystem::path> models;
    // The writer needs a path for each artifact a role refers to. EMBED adds one entry, VISION
    // adds two. The model files are never created here; only their paths are needed.
    for (const Role role : Role::values()) {
        models[std::string(role.modelArtifactId())] = dir / "model.gguf";
        if (const auto projector = role.projectorArtifactId()) models[std::string(*projector)] = dir / "mmproj.gguf";
    }
    const std::filesystem::path written = LlamaRuntime::writeModelPreset(dir.root(), models);

    for (const auto& [name, kept] : files) EXPECT_EQ(std::filesystem::exists(dir / name), kept) << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "only files are removed";
    EXPECT_TRUE(std::filesystem::exists(written));
}

}  // namespace
}  // namespace vesk::infra

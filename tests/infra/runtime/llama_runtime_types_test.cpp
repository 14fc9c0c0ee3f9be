#include "vesk/infra/runtime/llama_runtime.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk::infra

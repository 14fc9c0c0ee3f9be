// The model roles and the request value of the model server runtime.
#include "vesk/infra/runtime/llama_runtime.hpp"

#include "vesk/support/errors.hpp"

namespace vesk::infra {

const std::array<LlamaRuntime::ModelRole, 5>& LlamaRuntime::ModelRole::values() {
    // A function-local static is built once, even when threads race, so the returned reference
    // stays valid for as long as the program runs.
    static const std::array<ModelRole, 5> all{EMBED, EXPAND, RERANK, VISION, OCR_CLEANUP};
    return all;
}

std::string_view LlamaRuntime::ModelRole::name() const {
    switch (value_) {
        case EMBED: return "EMBED";
        case EXPAND: return "EXPAND";
        case RERANK: return "RERANK";
        case VISION: return "VISION";
        case OCR_CLEANUP: return "OCR_CLEANUP";
    }
    // Reached only when value_ holds none of the five enumerators.
    return "";
}

std::string_view LlamaRuntime::ModelRole::modelArtifactId() const {
    switch (value_) {
        case EMBED: return "embed";
        case EXPAND: return "expand";
        case RERANK: return "rerank";
        case VISION: return "vision";
        case OCR_CLEANUP: return "ocr-cleanup";
    }
    return "";
}

std::optional<std::string_view> LlamaRuntime::ModelRole::projectorArtifactId() const {
    if (value_ == VISION) return std::string_view("vision-mmproj");
    return std::nullopt;
}

std::vector<std::string> LlamaRuntime::ModelRole::runtimeArtifactIds() const {
    // The server comes first, then the model, then the projector if there is one: VISION gives
    // llama-server, vision, vision-mmproj, while EMBED gives just llama-server and embed.
    std::vector<std::string> ids{"llama-server", std::string(modelArtifactId())};
    if (auto projector = projectorArtifactId()) ids.emplace_back(*projector);
    return ids;
}

LlamaRuntime::Request::Request(std::string path, JsonPayload payload, std::chrono::milliseconds timeout)
    : path_(std::move(path)), payload_(std::move(payload)), timeout_(timeout) {
    // The member is tested because the parameter has already been moved from. The empty test must
    // come first, since front() on an empty string is undefined.
    if (path_.empty() || path_.front() != '/') throw support::InvalidArgument("Llama request path must start with '/'");
}

}  // namespace vesk::infra

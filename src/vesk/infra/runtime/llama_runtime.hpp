// LlamaRuntime: the model server runtime. This header holds the model roles the
// server is started with and the validated request that callers hand to it;
// both are immutable values, safe on every thread.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/infra/runtime/managed_runtime_http.hpp"

namespace vesk::infra {

class LlamaRuntime {
public:
    // A model the server serves. Its constant name in upper case is both its
    // section name in the model preset and the `model` value of its requests.
    class ModelRole {
    public:
        enum Value { EMBED, EXPAND, RERANK, VISION, OCR_CLEANUP };

        constexpr ModelRole(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
        constexpr operator Value() const { return value_; }   // NOLINT(google-explicit-constructor)

        // Every role, in declaration order.
        static const std::array<ModelRole, 5>& values();

        // "EMBED", "EXPAND", "RERANK", "VISION", "OCR_CLEANUP".
        std::string_view name() const;
        // "embed", "expand", "rerank", "vision", "ocr-cleanup".
        std::string_view modelArtifactId() const;
        // "vision-mmproj" for VISION, absent for the others.
        std::optional<std::string_view> projectorArtifactId() const;
        // "llama-server", the model artifact id, then the projector's when there is one.
        std::vector<std::string> runtimeArtifactIds() const;

    private:
        Value value_;
    };

    // One POST to the model server: path (starting with "/"), the JSON body and
    // the HTTP request time-out.
    class Request {
    public:
        // A path not starting with "/" is InvalidArgument "Llama request path must start with '/'".
        Request(std::string path, JsonPayload payload, std::chrono::milliseconds timeout);

        const std::string& path() const { return path_; }
        const JsonPayload& payload() const { return payload_; }
        std::chrono::milliseconds timeout() const { return timeout_; }

    private:
        std::string path_;
        JsonPayload payload_;
        std::chrono::milliseconds timeout_;
    };
};

}  // namespace vesk::infra

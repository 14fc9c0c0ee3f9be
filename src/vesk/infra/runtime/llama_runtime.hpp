// LlamaRuntime: the model server runtime. This header holds the model roles the
// server is started with and the validated request that callers hand to it;
// both are immutable values, safe on every thread. The runtime itself starts
// one llama-server in router mode for all roles through the process manager
// and posts requests to it, retrying while it answers 503; post may be called
// from several threads at once (only the start is serialised, by the manager).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/infra/runtime/managed_processes.hpp"
#include "vesk/infra/runtime/managed_runtime_http.hpp"

namespace vesk::infra {

class ManagedArtifacts;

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

    static constexpr int kFirstPort = 8088;
    static constexpr int kLastPort = 8187;

    // Both are required (MissingValue "artifacts", "processes").
    LlamaRuntime(ManagedArtifacts* artifacts, ManagedProcesses* processes);
    LlamaRuntime(const LlamaRuntime&) = delete;
    LlamaRuntime& operator=(const LlamaRuntime&) = delete;

    // Starts the server when it is not running (its start failures and the
    // artifact store's arrive as AppException), then posts; a 503 answer is
    // posted again every poll interval until the request's time-out has passed
    // since the server was found running, and the last answer is returned
    // whatever its status. A transport failure is AppException OPERATION_FAILED
    // "Could not call the managed llama runtime.".
    ManagedRuntimeHttp::Response post(const Request& request);

    // The launch the process manager runs when the server must start: every
    // role's artifacts made present, the first free port of 8088..8187, a
    // new preset file in the server's directory, and this runtime's API key
    // in the server's environment (never on its command line).
    ManagedProcesses::Launch launch();
    // The runtime artifacts of every role, in role order, each once.
    static std::vector<std::string> requiredArtifactIds();
    // The role's preset option lines, each ended by a line feed.
    static std::string_view presetOptions(ModelRole role);
    // ".vesk-llama-<pid>-<uuid>.ini" in `serverDirectory`.
    static std::filesystem::path createModelPresetPath(const std::filesystem::path& serverDirectory);
    // One section per role, in role order; returns the new file. Presets left
    // by programs that no longer run are removed first.
    static std::filesystem::path writeModelPreset(const std::filesystem::path& serverDirectory,
                                                  const std::map<std::string, std::filesystem::path>& paths);
    static void appendModelSection(std::string& text, ModelRole role,
                                   const std::map<std::string, std::filesystem::path>& paths);

private:
    std::string ensureRunningEndpoint();

    ManagedArtifacts* artifacts_;
    ManagedProcesses* processes_;
    // The server answers only requests that carry this key, so neither a web
    // page in the user's browser nor another local user can drive it.
    std::string apiKey_;
    std::shared_ptr<ManagedRuntimeHttp::Client> client_;
};

}  // namespace vesk::infra

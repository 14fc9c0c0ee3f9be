// Runs the real llama-server in router mode for one test, serving the small
// generated models under the roles EMBED, EXPAND and RERANK through a models
// preset. scripts/test.sh builds both and names them in VESK_LLAMA_SERVER
// (the executable) and VESK_LLAMA_MODELS (the folder with embed.gguf,
// expand.gguf, rerank.gguf). One thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "vesk/infra/embedding/managed_search_models.hpp"

namespace vesk::testing {

class LlamaServerProcess {
public:
    struct Location {
        std::filesystem::path server;
        std::filesystem::path models;
    };
    // From the environment; absent when either variable is unset.
    static std::optional<Location> fromEnvironment();

    // Starts the router and waits until it answers /health; throws with the log's tail otherwise.
    explicit LlamaServerProcess(const Location& location);
    ~LlamaServerProcess();
    LlamaServerProcess(const LlamaServerProcess&) = delete;
    LlamaServerProcess& operator=(const LlamaServerProcess&) = delete;

    std::string endpoint() const;
    // The preset the router was started with.
    std::string preset() const;
    // Posts to the router, retrying while it answers 503 within the request's time-out.
    infra::ManagedSearchModels::RuntimeCall runtimeCall() const;

private:
    std::string logTail() const;
    void stop();

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vesk::testing

// A model-server runtime over a live artifact tree built for one test: the
// seven artifacts the server runs on, with a chosen script as the
// "llama-server" entry, a process manager with short waits, and helpers that
// read what the script recorded. One fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/model_ports_lock.hpp"
#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "infra/runtime/artifact_fixtures.hpp"
#include "infra/runtime/runtime_test_support.hpp"
#include "vesk/infra/runtime/llama_runtime.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/infra/runtime/managed_processes.hpp"

namespace vesk::testing {

inline std::string runtimeManifest() {
    std::vector<infra::ArtifactRow> rows;
    for (const char* id : {"llama-server", "embed", "expand", "rerank", "vision", "vision-mmproj", "ocr-cleanup"}) {
        const bool server = std::string(id) == "llama-server";
        rows.push_back(testing::row(id, "1", server ? "linux-x86_64" : "all", "http://127.0.0.1:9/" + std::string(id),
                                         id, "file", server ? "llama-server" : std::string(id) + ".gguf", server));
    }
    return testing::manifestText(rows);
}

inline infra::ManagedProcesses::Timing shortTiming() {
    infra::ManagedProcesses::Timing timing;
    timing.readinessLimit = std::chrono::seconds(2);
    timing.pollInterval = std::chrono::milliseconds(50);
    timing.stopGrace = std::chrono::seconds(2);
    return timing;
}

class LlamaRuntimeFixture : public ::testing::Test {
protected:
    LlamaRuntimeFixture()
        : artifacts(dir.root() / "data", "linux-x86_64", runtimeManifest(),
                    std::make_unique<infra::CurlArtifactHttpClient>()),
          processes(&artifacts, shortTiming()),
          runtime(&artifacts, &processes) {
        for (const infra::ArtifactRow& row : artifacts.platformArtifacts()) {
            const std::filesystem::path entry = infra::ManagedArtifacts::liveEntry(artifacts.liveTree(), row);
            entries[row.id] = entry;
            writeFile(entry, "model " + row.id + "\n");
        }
    }

    // Makes `body` the llama-server entry, after lines that record the start:
    // each argument on its own line in "args", a copy of the preset in
    // "preset", the API key in "key" and the pid in "pids"; $port holds the
    // port the runtime chose.
    void serverScript(const std::string& body) {
        const std::string record = (dir.root() / "record").string();
        std::filesystem::create_directories(record);
        const std::filesystem::path script = entries.at("llama-server");
        writeFile(script, "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" > " + record + "/args\n"
                          "printf '%s' \"$LLAMA_API_KEY\" > " + record + "/key\n"
                          "echo $$ >> " + record + "/pids\n"
                          "while [ $# -gt 0 ]; do case \"$1\" in\n"
                          "  --port) port=$2;;\n"
                          "  --models-preset) cp \"$2\" " + record + "/preset;;\n"
                          "esac; shift; done\n" + body + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The stand-in model server on the chosen port, with `switches`.
    void standIn(const std::string& switches = "") {
        serverScript(std::string("exec ") + VESK_STAND_IN_MODEL_SERVER + " --port \"$port\" --record " +
                     (dir.root() / "record" / "requests").string() + " " + switches);
    }

    std::vector<std::string> recorded(const std::string& name) const {
        std::ifstream in(dir.root() / "record" / name);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static infra::LlamaRuntime::Request tokenize(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return infra::LlamaRuntime::Request("/tokenize", infra::JsonPayload::ofText(R"({"model":"EMBED","content":"hi"})"),
                                            timeout);
    }

    ModelPortsLock portsLock;
    TempTree dir;
    infra::ManagedArtifacts artifacts;
    std::map<std::string, std::filesystem::path> entries;
    infra::ManagedProcesses processes;
    infra::LlamaRuntime runtime;
};

}  // namespace vesk::testing

// LlamaRuntime's launch of the model server and its posting with 503 retry.
#include "vesk/infra/runtime/llama_runtime.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <system_error>
#include <thread>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/paths.hpp"

namespace vesk::infra {

namespace {

// The process manager deletes a preset once the server is ready, or its start
// failed, or it stopped; a program killed before then leaves its preset behind,
// one more with every such kill. Those whose program no longer runs are
// removed. A live program's are left alone, and so are those whose id was
// reused meanwhile: the next launch after that program ends removes them.
void removeAbandonedPresets(const std::filesystem::path& serverDirectory) {
    // Nine digits at most keep std::stol in range and the id within a 32-bit pid_t: the largest is
    // 999999999.
    static const std::regex name(R"(\.vesk-llama-([0-9]{1,9})-)"
                                 R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.ini)");
    // Cleaning up is best effort: a directory that cannot be opened or read ends the loop and does
    // not stop the launch.
    std::error_code error;
    for (std::filesystem::directory_iterator it(serverDirectory, error), end; !error && it != end;
         it.increment(error)) {
        std::smatch match;
        const std::string file = it->path().filename().string();
        if (!std::regex_match(file, match, name)) continue;
        const long pid = std::stol(match[1].str());
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 sends nothing and only asks whether the process exists. A failure with EPERM
        // means it runs under another user, so only ESRCH lets the file be removed. errno is read
        // only after kill has failed.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

// client_ is built from apiKey_, so apiKey_ must stay declared before it. The key is 32 random
// bytes as 64 hex digits, new for each runtime object. Neither pointer is owned; both must outlive
// this object.
LlamaRuntime::LlamaRuntime(ManagedArtifacts* artifacts, ManagedProcesses* processes)
    : artifacts_(artifacts),
      processes_(processes),
      apiKey_(support::Hashing::hex(support::randomBytes(32))),
      client_(std::make_shared<ManagedRuntimeHttp::Client>(std::chrono::seconds(5), apiKey_)) {
    if (artifacts_ == nullptr) throw support::MissingValue("artifacts");
    if (processes_ == nullptr) throw support::MissingValue("processes");
}

std::vector<std::string> LlamaRuntime::requiredArtifactIds() {
    std::vector<std::string> ids;
    for (const ModelRole role : ModelRole::values()) {
        // Every role lists "llama-server", so the search keeps its first occurrence only. The
        // linear search also preserves role order, which a set would lose.
        for (std::string& id : role.runtimeArtifactIds()) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
        }
    }
    return ids;
}

std::string_view LlamaRuntime::presetOptions(ModelRole role) {
    switch (role) {
        case ModelRole::EMBED: return "embeddings = true\nctx-size = 2048\nbatch-size = 2048\nubatch-size = 2048\n";
        case ModelRole::EXPAND: return "ctx-size = 2048\n";
        case ModelRole::RERANK: return "reranking = true\nctx-size = 4096\nbatch-size = 2048\nubatch-size = 2048\n";
        case ModelRole::VISION: return "ctx-size = 32768\n";
        case ModelRole::OCR_CLEANUP: return "ctx-size = 16384\n";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// removeAbandonedPresets() recognises files by this exact pattern and reads the process id from
// it, so change both together. The UUID keeps several launches of one process apart.
std::filesystem::path LlamaRuntime::createModelPresetPath(const std::filesystem::path& serverDirectory) {
    return serverDirectory / (".vesk-llama-" + std::to_string(::getpid()) + "-" + support::randomUuid() + ".ini");
}

// VISION gives "[VISION]", a model line, an mmproj line, "ctx-size = 32768" and an empty line; the
// other roles have no mmproj line. An artifact id missing from `paths` throws std::out_of_range.
void LlamaRuntime::appendModelSection(std::string& text, ModelRole role,
                                      const std::map<std::string, std::filesystem::path>& paths) {
    const auto entry = [&paths](std::string_view id) {
        return support::PathSupport::absoluteNormalized(paths.at(std::string(id))).make_preferred().string();
    };
    text += "[" + std::string(role.name()) + "]\n";
    text += "model = " + entry(role.modelArtifactId()) + "\n";
    if (const auto projector = role.projectorArtifactId()) text += "mmproj = " + entry(*projector) + "\n";
    text += presetOptions(role);
    text += "\n";
}

std::filesystem::path LlamaRuntime::writeModelPreset(const std::filesystem::path& serverDirectory,
                                                     const std::map<std::string, std::filesystem::path>& paths) {
    std::string text;
    // The whole text is built before the directory is touched, so a missing path throws without
    // leaving a file behind.
    for (const ModelRole role : ModelRole::values()) appendModelSection(text, role, paths);
    removeAbandonedPresets(serverDirectory);
    const std::filesystem::path file = createModelPresetPath(serverDirectory);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check after it catches a failed open, write or flush
    // alike.
    out.close();
    if (!out) throw support::IoError("Could not write the model preset " + file.string());
    return file;
}

ManagedProcesses::Launch LlamaRuntime::launch() {
    const std::map<std::string, std::filesystem::path> paths = artifacts_->ensurePresent(requiredArtifactIds());
    const std::filesystem::path executable = paths.at("llama-server");
    const std::filesystem::path serverDirectory = executable.parent_path();
    // Chosen before the preset is written, so a search that throws leaves no preset behind.
    const int port = ManagedProcesses::findAvailablePort(kFirstPort, kLastPort);
    const std::filesystem::path preset = writeModelPreset(serverDirectory, paths);
    // The server listens on loopback only. The 5 of "--models-max" equals the number of roles. The
    // preset path goes along in the Launch so that the process manager can delete the file.
    return ManagedProcesses::Launch({executable.string(), "--host", "127.0.0.1", "--port", std::to_string(port),
                                     "--models-preset", preset.string(), "--models-max", "5", "--models-autoload"},
                                    serverDirectory, port, preset, {{"LLAMA_API_KEY", apiKey_}});
}

std::string LlamaRuntime::ensureRunningEndpoint() {
    return processes_->ensureRunning(ManagedProcesses::ProcessKind::LLAMA, [this] { return launch(); });
}

ManagedRuntimeHttp::Response LlamaRuntime::post(const Request& request) {
    // Outside the try block, so a failed start reaches the caller unchanged instead of as "Could
    // not call the managed llama runtime.".
    const std::string endpoint = ensureRunningEndpoint();
    // Starting the server does not count against the request's own time-out.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout();
    for (;;) {
        ManagedRuntimeHttp::Response response;
        try {
            // Each attempt gets the full time-out, not what is left of it: with 60 s, an attempt
            // begun at 59 s may run until about 119 s.
            response = ManagedRuntimeHttp::postJson(client_.get(), endpoint, request.path(), request.payload(),
                                                    request.timeout());
        } catch (const app::AppException&) {
            // Must come before the catch-all, which would otherwise replace the message and advice
            // this exception already carries.
            throw;
        } catch (...) {
            // A dead server is not restarted here: the next request finds it dead and starts a new one.
            throw app::AppException(app::AppError::Code::OPERATION_FAILED, "Could not call the managed llama runtime.",
                                    "Run `vesk system pull`, then retry.", std::current_exception());
        }
        // The deadline is checked only after an answer, so even a zero time-out posts once. The
        // sleep may pass the deadline, and one more post still follows it.
        if (response.statusCode != 503 || std::chrono::steady_clock::now() >= deadline) return response;
        std::this_thread::sleep_for(processes_->timing().pollInterval);
    }
}

}  // namespace vesk::infra

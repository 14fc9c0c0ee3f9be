/*
 * Turns a source file into searchable text: extract checks that the file can be read and picks the
 * path for its type, and recipeId picks the matching recipe with a switch of the same shape.
 * Tools, model server, OCR endpoint and cache are reached through the Collaborators held by the
 * object, which one constructor builds from the real runtime and the other takes ready-made. The
 * rest are steps the paths share: finding a tool, running it, filtering cached texts and reading
 * sources. A model reply passes through postLlama, which checks its status, and then chatText,
 * which takes out the answer.
 */
#include "vesk/infra/extraction/managed_content_extractor.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "vesk/infra/logging/logging.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/infra/runtime/managed_processes.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

namespace {

const Logger& logger() {
    // Created on first use, so it does not depend on the order in which static objects of other
    // source files are set up.
    static const Logger instance("vesk.infra.extraction.ManagedContentExtractor");
    return instance;
}

std::string lowerName(domain::FileType type) { return support::toLowerRoot(domain::name(type)); }

// Works for pointers and callables alike, as both test false when empty. The field name goes into
// the exception, so a wrong set-up says which part is missing.
template <class T>
T requireCollaborator(T value, const char* field) {
    if (!value) throw support::MissingValue(field);
    return value;
}

}  // namespace

// This list and the ones below are built once and live until the program ends, so returning
// references is fine. Recipes are made from them, which ties a cached text to the tools that
// produced it.
const std::vector<std::string>& ManagedContentExtractor::pdfArtifacts() {
    static const std::vector<std::string> ids{"pdfium"};
    return ids;
}
const std::vector<std::string>& ManagedContentExtractor::pandocArtifacts() {
    static const std::vector<std::string> ids{"pandoc"};
    return ids;
}
// Asks the vision role for its ids instead of naming them, so a change of that role reaches the
// description recipe by itself.
const std::vector<std::string>& ManagedContentExtractor::imageDescriptionArtifacts() {
    static const std::vector<std::string> ids = LlamaRuntime::ModelRole(LlamaRuntime::ModelRole::VISION).runtimeArtifactIds();
    return ids;
}
const std::vector<std::string>& ManagedContentExtractor::ocrArtifacts() {
    // Both OCR steps count: the recognizer comes first, then whatever the clean-up model needs.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list{"rapidocr"};
        for (std::string& id : LlamaRuntime::ModelRole(LlamaRuntime::ModelRole::OCR_CLEANUP).runtimeArtifactIds()) {
            list.push_back(std::move(id));
        }
        return list;
    }();
    return ids;
}
const std::vector<std::string>& ManagedContentExtractor::mediaArtifacts() {
    static const std::vector<std::string> ids{"ffmpeg", "whisper", "whisper-base-model"};
    return ids;
}

ManagedContentExtractor::ManagedContentExtractor(ManagedArtifacts* artifacts, LlamaRuntime* llamaRuntime,
                                                 ManagedProcesses* managedProcesses, ProcessingCache* cache)
    : ManagedContentExtractor([&] {
          // The pointers have to be checked before the lambdas below capture them. The other
          // constructor would see only filled callables, and a null would surface at the first
          // extraction.
          requireCollaborator(artifacts, "artifacts");
          requireCollaborator(llamaRuntime, "llamaRuntime");
          requireCollaborator(managedProcesses, "managedProcesses");
          requireCollaborator(cache, "cache");
          // Shared by the process runner and the scratch folders of the extractions, so both work
          // with the same object.
          auto remover = std::make_shared<ScratchFolders>();
          const ConverterProcessRunner runner(ConverterProcessRunner::Timing{kProcessTimeout, kStopGrace}, remover);
          // The lambdas keep the raw pointers, so the four objects passed in must outlive this
          // extractor and any copy of these callables. The runner is captured by value and has no
          // such tie.
          return Collaborators{
              [artifacts](const std::string& id) { return artifacts->ensurePresent({id}).at(id); },
              [llamaRuntime](const LlamaRuntime::Request& request) { return llamaRuntime->post(request); },
              [managedProcesses] { return managedProcesses->ensureOcrEndpoint(); },
              [runner](const std::vector<std::string>& command, const std::optional<fs::path>& workingDirectory,
                       const ExtractionScratch* scratch) {
                  return runner.executeExternalProcess(command, workingDirectory, scratch);
              },
              [artifacts](const std::vector<std::string>& ids) { return artifacts->artifactRecipeId(ids); },
              cache, remover};
      }()) {}

ManagedContentExtractor::ManagedContentExtractor(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {
    // Checked once here for both constructors; the methods call these members without testing them
    // again.
    requireCollaborator(collaborators_.artifactResolver, "artifactResolver");
    requireCollaborator(collaborators_.modelServerCall, "modelServerCall");
    requireCollaborator(collaborators_.ocrEndpoint, "ocrEndpoint");
    requireCollaborator(collaborators_.processRunner, "processRunner");
    requireCollaborator(collaborators_.artifactRecipe, "artifactRecipe");
    requireCollaborator(collaborators_.cache, "cache");
    httpClient_ = ManagedRuntimeHttp::newClient();
}

app::ContentExtractor::Extraction ManagedContentExtractor::extract(const fs::path& source, domain::FileType type) {
    // Commands run in the folder of the source, where a relative path would be looked up a second
    // time: "docs/a.pdf" would mean "docs/docs/a.pdf".
    const fs::path path = support::PathSupport::absoluteNormalized(source);
    std::error_code error;
    // An error from the lookup counts as not readable. Folders are refused here too, before any
    // tool or model is started.
    const bool readable = fs::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
    if (!readable) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Source file is not readable: " + path.string(),
                           std::nullopt);
    }
    // Has no default branch, so a compiler that warns about incomplete switches can point out a
    // type added later. TEXT and OTHER fall through to the exception below.
    switch (type) {
        case domain::FileType::PDF: return extractPdf(path);
        case domain::FileType::OFFICE: return extractOffice(path);
        case domain::FileType::EPUB: return extractEpub(path);
        case domain::FileType::IMAGE: return extractImage(path);
        case domain::FileType::AUDIO:
        case domain::FileType::VIDEO: return transcribeMedia(path);
        case domain::FileType::TEXT:
        case domain::FileType::OTHER: break;
    }
    throw AppException(AppError::Code::OPERATION_FAILED, "Unsupported extraction file type: " + lowerName(type),
                       std::nullopt);
}

// Has to stay in step with the switch in extract. Asking for a type without a recipe is a caller's
// mistake, so it throws InvalidArgument where extract throws an AppException.
std::string ManagedContentExtractor::recipeId(domain::FileType type) {
    switch (type) {
        case domain::FileType::PDF: return pdfRecipeId();
        case domain::FileType::OFFICE: return officeRecipeId();
        case domain::FileType::EPUB: return epubRecipeId();
        case domain::FileType::IMAGE: return imageRecipeId();
        case domain::FileType::AUDIO:
        case domain::FileType::VIDEO: return mediaRecipeId();
        case domain::FileType::TEXT:
        case domain::FileType::OTHER: break;
    }
    throw support::InvalidArgument("File type does not have a managed content producer: " + lowerName(type));
}

// Returns the path of a tool's file. Callers ask only after a cache miss, as resolving may have to
// fetch the tool first.
fs::path ManagedContentExtractor::requireArtifact(const std::string& id) const {
    const std::string message = "Managed artifact is unavailable: " + id + ".";
    return perform(message, [&] {
        const fs::path entry = collaborators_.artifactResolver(id);
        std::error_code error;
        // The resolver's answer is not taken on its word: an empty path, a folder or a vanished
        // file ends here with a clear message instead of as a failed process start.
        if (entry.empty() || !fs::is_regular_file(entry, error)) {
            throw AppException(AppError::Code::OPERATION_FAILED, message, kRetryExtraction);
        }
        // Made absolute because the tool is started with another working directory.
        return support::PathSupport::absoluteNormalized(entry);
    });
}

std::string ManagedContentExtractor::artifactRecipeId(const std::vector<std::string>& ids) const {
    return collaborators_.artifactRecipe(std::vector<std::string>(ids));
}

std::string ManagedContentExtractor::calculateSourceHash(const fs::path& path) {
    try {
        return support::Hashing::sha256Hex(path);
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not read source file: " + path.string(),
                           std::nullopt, std::current_exception());
    }
}

// Reads the file whole and without the limit of readImageSourceBytes; preprocessImage uses it for
// the JPEG that ffmpeg has just written.
std::string ManagedContentExtractor::readSourceBytes(const fs::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw support::IoError("cannot open the file");
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw support::IoError("cannot read the file");
        return bytes;
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not read source file: " + path.string(),
                           std::nullopt, std::current_exception());
    }
}

// A missing entry and a refused one look the same to the caller, which then converts and writes.
// "text" is returned, while "text" with a line break after it, or spaces alone, count as a miss.
// Whoever writes to the cache must therefore strip first.
std::optional<std::string> ManagedContentExtractor::readNonBlankCache(const std::string& operation,
                                                                      const std::string& recipeId,
                                                                      const std::string& inputHash) const {
    std::optional<std::string> cached = collaborators_.cache->read(operation, recipeId, inputHash);
    // An entry that is not already the stripped, non-blank text was not
    // written by a finished conversion: convert again and overwrite it.
    if (!cached || support::isBlank(*cached) || support::strip(*cached) != *cached) return std::nullopt;
    return cached;
}

void ManagedContentExtractor::requireNonBlankBody(std::string_view text, const std::string& failureMessage) {
    if (support::isBlank(text)) throw AppException(AppError::Code::OPERATION_FAILED, failureMessage, std::nullopt);
}

std::string ManagedContentExtractor::firstNonBlank(std::string_view first, std::string_view second) {
    return ConverterProcessRunner::firstNonBlank(first, second);
}

std::string ManagedContentExtractor::truncate(std::string_view text) { return ConverterProcessRunner::truncate(text); }

std::string ManagedContentExtractor::requireSuccessful(const ManagedRuntimeHttp::Response& response,
                                                       const std::string& label) {
    // Any status from 200 to 299 passes, even with an empty body; that case fails later, when the
    // reply is parsed.
    if (response.statusCode >= 200 && response.statusCode <= 299) return response.body;
    // The reply's body goes to the log only. The exception names just status and label.
    logger().warn("Managed runtime returned HTTP {} for {}: {}", response.statusCode, label, response.body);
    throw AppException(AppError::Code::OPERATION_FAILED,
                       "Managed runtime returned HTTP " + std::to_string(response.statusCode) + " for " + label + ".",
                       kRetryExtraction);
}

// Returns the string the process runner gives back, which for pandoc is the converted text. A
// scratch folder is passed when the tool writes its result into a file there.
std::string ManagedContentExtractor::executeCommand(const std::vector<std::string>& command,
                                                    const std::optional<fs::path>& workingDirectory,
                                                    const ExtractionScratch* scratch) const {
    const std::vector<std::string> copy(command);
    return perform("Managed extraction command failed to run.",
                   [&] { return collaborators_.processRunner(copy, workingDirectory, scratch); });
}

// Takes only the path on the server, since the request itself goes out through modelServerCall.
// The status is checked inside the same perform call, and the body comes back unparsed.
std::string ManagedContentExtractor::postLlama(const std::string& path, const support::Json& payload,
                                               const std::string& label) const {
    return perform("Managed runtime request failed during " + label + ".", [&] {
        const LlamaRuntime::Request request(path, JsonPayload(payload), kRuntimeRequestTimeout);
        return requireSuccessful(collaborators_.modelServerCall(request), label);
    });
}

support::Json ManagedContentExtractor::parseResponse(const std::string& body, const std::string& label) {
    return perform("Managed runtime returned invalid JSON for " + label + ".", [&] {
        support::Json tree = support::Json::parse(body);
        // Valid JSON is not enough: a reply such as [] or "ok" parses, but the lookups by key that
        // follow need an object.
        if (!tree.is_object()) throw invalidRuntimeResponse(label);
        return tree;
    });
}

// Follows choices, the first entry, message and content, and checks the kind of each before going
// deeper. {"choices":[{"message":{"content":"A red chart"}}]} gives "A red chart"; further choices
// are ignored.
std::string ManagedContentExtractor::chatText(const std::string& body, const std::string& label) {
    const support::Json reply = parseResponse(body, label);
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) throw invalidRuntimeResponse(label);
    const support::Json& first = choices->front();
    if (!first.is_object()) throw invalidRuntimeResponse(label);
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) throw invalidRuntimeResponse(label);
    const auto content = message->find("content");
    // A null or a list as content is refused. An empty string passes, so callers have to deal with
    // blank text, as describeImage does.
    if (content == message->end() || !content->is_string()) throw invalidRuntimeResponse(label);
    // Copied out, because content points into reply, which is gone after the return.
    return content->get<std::string>();
}

// Returns the exception for the caller to throw, so each failed check in chatText is visibly an
// exit. It carries the retry hint, as a new request may bring a usable reply.
AppException ManagedContentExtractor::invalidRuntimeResponse(const std::string& label) {
    return AppException(AppError::Code::OPERATION_FAILED,
                        "Managed runtime returned an invalid response for " + label + ".", kRetryExtraction);
}

}  // namespace vesk::infra

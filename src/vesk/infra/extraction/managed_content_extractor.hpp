// ManagedContentExtractor: the ContentExtractor of the program. It turns PDF,
// office, EPUB, image, audio and video files into searchable text by running
// the managed converters and models, and remembers every converted text in the
// processing cache by operation, recipe id and source digest, so unchanged
// bytes are never converted twice. The PDF, office and EPUB conversions live
// in document_conversion.cpp, images in image_extraction.cpp and ocr_text.cpp,
// audio and video in media_transcription.cpp.
// Immutable after construction; calls may overlap (each has its own temporary
// files, the cache and the process manager serialise themselves).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/content_extractor.hpp"
#include "vesk/infra/cache/processing_cache.hpp"
#include "vesk/infra/extraction/converter_process_runner.hpp"
#include "vesk/infra/runtime/llama_runtime.hpp"
#include "vesk/infra/runtime/managed_runtime_http.hpp"
#include "vesk/support/json.hpp"

namespace vesk::infra {

class ManagedArtifacts;
class ManagedProcesses;

class ManagedContentExtractor final : public app::ContentExtractor {
public:
    using ArtifactResolver = std::function<std::filesystem::path(const std::string& id)>;
    using ModelServerCall = std::function<ManagedRuntimeHttp::Response(const LlamaRuntime::Request&)>;
    using OcrEndpoint = std::function<std::string()>;
    // `scratch`: the conversion's own private folder for the capture files, or null.
    using ProcessRunner = std::function<std::string(const std::vector<std::string>& command,
                                                    const std::optional<std::filesystem::path>& workingDirectory,
                                                    const ExtractionScratch* scratch)>;
    using ArtifactRecipeFunction = std::function<std::string(const std::vector<std::string>& ids)>;

    // Everything the component reaches outside itself; tests hand in fakes.
    struct Collaborators {
        ArtifactResolver artifactResolver;
        ModelServerCall modelServerCall;
        OcrEndpoint ocrEndpoint;
        ProcessRunner processRunner;
        ArtifactRecipeFunction artifactRecipe;
        ProcessingCache* cache = nullptr;
        // Removes the private folders of finished conversions; absent: each
        // conversion removes its own before it returns.
        std::shared_ptr<ScratchFolders> scratchFolders = nullptr;
    };

    static constexpr std::chrono::milliseconds kProcessTimeout = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);
    static constexpr std::chrono::milliseconds kRuntimeRequestTimeout = std::chrono::minutes(5);
    static const std::vector<std::string>& pdfArtifacts();
    static const std::vector<std::string>& pandocArtifacts();
    static const std::vector<std::string>& imageDescriptionArtifacts();
    static const std::vector<std::string>& ocrArtifacts();
    static const std::vector<std::string>& mediaArtifacts();

    // Each collaborator is required (MissingValue "artifacts", "llamaRuntime",
    // "managedProcesses", "cache").
    ManagedContentExtractor(ManagedArtifacts* artifacts, LlamaRuntime* llamaRuntime,
                            ManagedProcesses* managedProcesses, ProcessingCache* cache);
    // Every callable and the cache are required (MissingValue naming the field).
    explicit ManagedContentExtractor(Collaborators collaborators);

    // The file must be a readable regular file ("Source file is not readable: "
    // + path); TEXT and OTHER are refused ("Unsupported extraction file type: ").
    Extraction extract(const std::filesystem::path& source, domain::FileType type) override;
    // TEXT and OTHER: InvalidArgument "File type does not have a managed content producer: ".
    std::string recipeId(domain::FileType type) override;

    // Shared operations of the conversions.
    std::filesystem::path requireArtifact(const std::string& id) const;
    std::string artifactRecipeId(const std::vector<std::string>& ids) const;
    static std::string calculateSourceHash(const std::filesystem::path& path);
    static std::string readSourceBytes(const std::filesystem::path& path);
    // The cached text when it is non-blank and already stripped; else absent.
    std::optional<std::string> readNonBlankCache(const std::string& operation, const std::string& recipeId,
                                                 const std::string& inputHash) const;
    static void requireNonBlankBody(std::string_view text, const std::string& failureMessage);
    static std::string firstNonBlank(std::string_view first, std::string_view second);
    static std::string truncate(std::string_view text);
    static std::string requireSuccessful(const ManagedRuntimeHttp::Response& response, const std::string& label);
    // Runs `command` through the process runner; a failure that is not
    // already an AppException becomes "Managed extraction command failed to run.".
    std::string executeCommand(const std::vector<std::string>& command,
                               const std::optional<std::filesystem::path>& workingDirectory,
                               const ExtractionScratch* scratch = nullptr) const;

    // Chat calls to the model server, for the image stages.
    std::string postLlama(const std::string& path, const support::Json& payload, const std::string& label) const;
    static std::string chatText(const std::string& body, const std::string& label);
    static support::Json parseResponse(const std::string& body, const std::string& label);
    static app::AppException invalidRuntimeResponse(const std::string& label);

    // Runs `action`; AppExceptions and programming errors pass unchanged, any
    // other failure becomes OPERATION_FAILED `failureMessage` with the
    // extraction hint and the failure as cause.
    template <class Action>
    static auto perform(const std::string& failureMessage, Action&& action) {
        try {
            return action();
        } catch (const app::AppException&) {
            throw;
        } catch (const std::logic_error&) {
            throw;
        } catch (const std::exception&) {
            throw app::AppException(app::AppError::Code::OPERATION_FAILED, failureMessage, kRetryExtraction,
                                    std::current_exception());
        }
    }

    // Document conversions (document_conversion.cpp).
    Extraction extractPdf(const std::filesystem::path& source);
    Extraction extractOffice(const std::filesystem::path& source);
    Extraction extractEpub(const std::filesystem::path& source);
    Extraction extractWithPandoc(const std::filesystem::path& source, domain::FileType type,
                                 const std::string& operation, const std::string& recipe);
    static std::string pandocInputFormat(const std::filesystem::path& source, domain::FileType type);
    static app::AppException unsupportedPandocExtension(const std::filesystem::path& source, domain::FileType type);
    static std::string readUtf8Text(const std::filesystem::path& file, const std::string& label);
    std::string pdfRecipeId() const;
    std::string officeRecipeId() const;
    std::string epubRecipeId() const;

    // Images (image_extraction.cpp): the vision model's description joined
    // with the OCR text; each stage cached on its own.
    static constexpr std::size_t kMaximumImageBytes = 33554432;
    static constexpr std::size_t kDownscaleAboveBytes = 10485760;
    Extraction extractImage(const std::filesystem::path& source);
    std::string imageRecipeId() const;
    std::string imageDescriptionRecipeId() const;
    // At most kMaximumImageBytes; one byte more is "Image source exceeds the maximum size ...".
    static std::string readImageSourceBytes(const std::filesystem::path& source);
    // The stripped description, possibly blank.
    std::string describeImage(const std::filesystem::path& source, const std::string& image,
                              const std::string& sourceHash) const;
    // A JPEG copy no larger than 2048 pixels a side, made by ffmpeg.
    std::string preprocessImage(const std::filesystem::path& source) const;
    // The media type of the bytes; "Unsupported image content." when none is recognised.
    static std::string imageMediaType(std::string_view image);

    // OCR of an image and its clean-up by the model (ocr_text.cpp).
    static constexpr std::size_t kOcrExcerptUnits = 8000;
    static const std::string& ocrCleanupPrompt();
    std::string readAndCleanOcr(const std::string& image, const std::string& sourceHash) const;
    // The recognised lines, stripped, blank ones dropped, joined by line feeds.
    std::string readOcr(const std::string& image) const;
    std::string postOcr(const JsonPayload& payload) const;
    std::string cleanOcr(const std::string& raw) const;
    // The cleaned text when it passes the acceptance rule, else the raw text.
    static std::string safeCleanedOcr(const std::string& raw, const std::string& excerpt,
                                      const std::optional<std::string>& cleaned);
    static std::string stripConversationalPrefix(std::string_view text);
    static std::string stripMarkdownFence(std::string_view text);
    std::string ocrRecipeId() const;

    // Audio and video (media_transcription.cpp): ffmpeg to 16 kHz mono WAV,
    // then the whisper runner.
    Extraction transcribeMedia(const std::filesystem::path& source);
    std::string mediaRecipeId() const;
    // `scratch`: the transcription's private folder, where the tools' capture files go too.
    void decodeAudio(const std::filesystem::path& source, const std::filesystem::path& ffmpeg,
                     const std::filesystem::path& wav, const ExtractionScratch* scratch = nullptr) const;
    std::string transcribeAudio(const std::filesystem::path& whisper, const std::filesystem::path& model,
                                const std::filesystem::path& wav, const ExtractionScratch* scratch = nullptr) const;

    ProcessingCache& cache() const { return *collaborators_.cache; }
    const OcrEndpoint& ocrEndpoint() const { return collaborators_.ocrEndpoint; }
    const Collaborators& collaborators() const { return collaborators_; }
    const std::shared_ptr<ManagedRuntimeHttp::Client>& httpClient() const { return httpClient_; }

private:
    Collaborators collaborators_;
    std::shared_ptr<ManagedRuntimeHttp::Client> httpClient_;
};

}  // namespace vesk::infra

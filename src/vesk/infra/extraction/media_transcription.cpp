// Audio and video: ffmpeg decodes the sound to a 16 kHz mono WAV file in a
// private scratch folder, the whisper runner prints the transcript, and the
// stripped transcript is the body. Both types share one recipe, so the same
// bytes give one cache entry whichever type the scanner assigned.
#include <system_error>

#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

namespace {

constexpr const char* kTranscribeOperation = "media.transcribe";

}  // namespace

std::string ManagedContentExtractor::mediaRecipeId() const {
    return domain::RecipeId::of({kTranscribeOperation, "v1", "ffmpeg=-y -v error -i <source> -ar 16000 -ac 1 <wav>",
                                 "whisper=-m <model> -f <wav> --language auto --no-timestamps --no-prints",
                                 "output=utf8-strip-nonempty", artifactRecipeId(mediaArtifacts())});
}

app::ContentExtractor::Extraction ManagedContentExtractor::transcribeMedia(const fs::path& source) {
    const std::string hash = calculateSourceHash(source);
    const std::string recipe = mediaRecipeId();
    if (std::optional<std::string> cached = readNonBlankCache(kTranscribeOperation, recipe, hash)) {
        return Extraction{hash, std::move(*cached)};
    }
    const fs::path ffmpeg = requireArtifact("ffmpeg");
    const fs::path whisper = requireArtifact("whisper");
    const fs::path model = requireArtifact("whisper-base-model");
    // The WAV file lives in a folder made for this call; removing the folder
    // removes the file on every path, failures included.
    std::optional<ExtractionScratch> scratch;
    fs::path wav;
    try {
        scratch.emplace(collaborators().scratchFolders.get());
        wav = scratch->createTemporaryFile(".wav");
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not create an extraction temporary file.",
                           kRetryExtraction, std::current_exception());
    }
    decodeAudio(source, ffmpeg, wav, &*scratch);
    std::string transcript = support::strip(transcribeAudio(whisper, model, wav, &*scratch));
    requireNonBlankBody(transcript, "Transcription produced no searchable text: " + source.string() +
                                        ". Check the extraction logs for runtime diagnostics.");
    cache().write(kTranscribeOperation, recipe, hash, transcript);
    return Extraction{hash, std::move(transcript)};
}

void ManagedContentExtractor::decodeAudio(const fs::path& source, const fs::path& ffmpeg, const fs::path& wav,
                                          const ExtractionScratch* scratch) const {
    executeCommand({ffmpeg.string(), "-y", "-v", "error", "-i", source.string(), "-ar", "16000", "-ac", "1",
                    wav.string()},
                   source.parent_path(), scratch);
    std::error_code error;
    const bool regular = fs::is_regular_file(wav, error);
    const std::uintmax_t size = regular ? fs::file_size(wav, error) : 0;
    if (error && error != std::errc::no_such_file_or_directory) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not inspect decoded audio.", kRetryExtraction,
                           std::make_exception_ptr(std::system_error(error, wav.string())));
    }
    if (!regular || size == 0) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Audio decoding completed without producing audio.",
                           kRetryExtraction);
    }
}

std::string ManagedContentExtractor::transcribeAudio(const fs::path& whisper, const fs::path& model,
                                                     const fs::path& wav, const ExtractionScratch* scratch) const {
    return executeCommand({whisper.string(), "-m", model.string(), "-f", wav.string(), "--language", "auto",
                           "--no-timestamps", "--no-prints"},
                          wav.parent_path(), scratch);
}

}  // namespace vesk::infra

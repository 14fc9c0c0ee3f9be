// Images, audio and video. Their conversions (vision model, OCR, ffmpeg and
// the speech-to-text runner) are classes of their own that this file calls;
// while a build carries none of them, these types are refused like any other
// type without a converter, and their recipe ids still name the artifacts they
// would run on, so documents are queued again once a converter arrives.
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

std::string ManagedContentExtractor::imageRecipeId() const {
    return domain::RecipeId::of({"image.body", "v1", artifactRecipeId(imageDescriptionArtifacts()),
                                 artifactRecipeId(ocrArtifacts())});
}

std::string ManagedContentExtractor::mediaRecipeId() const {
    return domain::RecipeId::of({"media.transcribe", "v1", artifactRecipeId(mediaArtifacts())});
}

app::ContentExtractor::Extraction ManagedContentExtractor::extractImage(const fs::path&) {
    throw AppException(AppError::Code::OPERATION_FAILED, "Unsupported extraction file type: image", std::nullopt);
}

app::ContentExtractor::Extraction ManagedContentExtractor::transcribeMedia(const fs::path&) {
    throw AppException(AppError::Code::OPERATION_FAILED, "Unsupported extraction file type: audio or video",
                       std::nullopt);
}

}  // namespace vesk::infra

// Images: the vision model describes the picture and the OCR stage reads its
// printed text; the body joins both. The description is cached on its own, the
// joined body is not, so a changed recipe of one stage re-runs only that stage.
// Files above 10 MiB go to the vision model as a downscaled JPEG made by ffmpeg.
#include <fstream>
#include <system_error>

#include "vesk/domain/document/file_signatures.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

namespace {

constexpr const char* kDescribeOperation = "image.describe";
constexpr const char* kVisionLabel = "image vision";
// Part of the description's recipe, so a changed wording makes new descriptions without a new
// version number.
constexpr const char* kVisionPrompt =
    "Describe this image for document search. Focus on visible text, objects, layout, diagrams, screenshots, "
    "charts, and labels. Return concise searchable prose.";
// Fits the picture into 2048 by 2048, keeps its proportions and never enlarges it: 8000x6000
// becomes 2048x1536, while 1000x500 stays as it is. Both sides come out even. The inner quotes
// keep ffmpeg from taking the commas inside min() as the end of the filter.
constexpr const char* kDownscaleFilter =
    "scale='min(2048,iw)':'min(2048,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2";

}  // namespace

// Model, temperature and token limit repeat the values that describeImage puts into its request.
// They are separate literals, so both places have to change together.
std::string ManagedContentExtractor::imageDescriptionRecipeId() const {
    return domain::RecipeId::of({kDescribeOperation, "v1", kVisionPrompt, "model=VISION", "temperature=0.2",
                                 "max_tokens=512", "response=chat-text-v1",
                                 artifactRecipeId(imageDescriptionArtifacts())});
}

// Built from the recipes of both stages, so it changes when either does. extractImage does not use
// it as a cache key. The separator is written as the characters backslash and n, not as real line
// breaks.
std::string ManagedContentExtractor::imageRecipeId() const {
    return domain::RecipeId::of({"image.body", "v1", imageDescriptionRecipeId(), ocrRecipeId(),
                                 "separator=\\n\\n", "omit-empty=true"});
}

// The file is read once, and the hash, the description and the OCR all use those bytes. A
// description that is not blank is cached before the OCR starts, so a failing OCR does not cost
// another vision call next time.
app::ContentExtractor::Extraction ManagedContentExtractor::extractImage(const fs::path& source) {
    const std::string image = readImageSourceBytes(source);
    const std::string hash = support::Hashing::sha256Hex(std::string_view(image));
    const std::string description = describeImage(source, image, hash);
    const std::string ocr = readAndCleanOcr(image, hash);
    std::string body;
    // Either text is enough. "A door sign" and "EXIT" are joined with an empty line between them,
    // a blank part leaves no separator behind, and two blank parts fail the check below.
    for (const std::string* part : {&description, &ocr}) {
        if (support::isBlank(*part)) continue;
        if (!body.empty()) body += "\n\n";
        body += *part;
    }
    requireNonBlankBody(body, "Image extraction produced no searchable text: " + source.string());
    return Extraction{hash, std::move(body)};
}

std::string ManagedContentExtractor::readImageSourceBytes(const fs::path& source) {
    std::string bytes;
    try {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw support::IoError("cannot open the file");
        // One byte past the limit is enough to know the file is too large,
        // without reading a huge file whole.
        bytes.resize(kMaximumImageBytes + 1);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Only bad() is tested: a file shorter than the buffer sets the end and fail bits on this
        // read, which is the normal case here. gcount() then cuts the buffer to the bytes that
        // arrived.
        if (in.bad()) throw support::IoError("cannot read the file");
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not read source file: " + source.string(),
                           std::nullopt, std::current_exception());
    }
    // Outside the try, so that this message is not replaced by the one about an unreadable file. A
    // file of exactly the limit passes; a larger one shows up as the limit plus one.
    if (bytes.size() > kMaximumImageBytes) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "Image source exceeds the maximum size of " + std::to_string(kMaximumImageBytes) +
                               " bytes.",
                           kRetryExtraction);
    }
    return bytes;
}

std::string ManagedContentExtractor::describeImage(const fs::path& source, const std::string& image,
                                                   const std::string& sourceHash) const {
    const std::string recipe = imageDescriptionRecipeId();
    // Keyed by the hash of the source, not of the downscaled JPEG, so a hit saves the ffmpeg run
    // as well as the request.
    if (std::optional<std::string> cached = readNonBlankCache(kDescribeOperation, recipe, sourceHash)) {
        return std::move(*cached);
    }
    const bool downscale = image.size() > kDownscaleAboveBytes;
    const std::string sent = downscale ? preprocessImage(source) : std::string();
    // A reference, so that an image sent unchanged is not copied; sent has to stay alive as long
    // as bytes is used.
    const std::string& bytes = downscale ? sent : image;
    // Taken from the bytes that are sent, because a large PNG has become a JPEG by now. Unknown
    // content fails here, before any request is made.
    const std::string mediaType = imageMediaType(bytes);

    support::Json text = support::Json::object();
    text["type"] = "text";
    text["text"] = kVisionPrompt;
    support::Json url = support::Json::object();
    // The picture travels inside the request. Base64 makes four characters of three bytes, so 9 MB
    // of image become 12 MB of text.
    url["url"] = "data:" + mediaType + ";base64," + support::base64Encode(bytes);
    support::Json picture = support::Json::object();
    picture["type"] = "image_url";
    picture["image_url"] = url;
    support::Json message = support::Json::object();
    message["role"] = "user";
    message["content"] = support::Json::array({text, picture});
    support::Json body = support::Json::object();
    body["model"] = "VISION";
    body["temperature"] = 0.2;
    body["max_tokens"] = 512;
    body["messages"] = support::Json::array({message});

    const std::string reply = postLlama("/v1/chat/completions", body, kVisionLabel);
    std::string description = support::strip(chatText(reply, kVisionLabel));
    // A blank description is returned but not stored: the OCR text may still fill the body, and
    // the next call asks the model again.
    if (!support::isBlank(description)) cache().write(kDescribeOperation, recipe, sourceHash, description);
    return description;
}

std::string ManagedContentExtractor::preprocessImage(const fs::path& source) const {
    const fs::path ffmpeg = requireArtifact("ffmpeg");
    // The JPEG goes into a folder made for this call alone and removed with it,
    // on the failure paths too.
    std::optional<ExtractionScratch> scratch;
    fs::path output;
    try {
        scratch.emplace(collaborators().scratchFolders.get());
        output = scratch->createTemporaryOutputPath(".vision.jpg");
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not prepare an extraction output path.",
                           kRetryExtraction, std::current_exception());
    }
    // One frame is taken, so an animated picture gives a single image, and its metadata is left
    // out. -y overwrites without asking; for -q:v lower numbers mean better quality.
    executeCommand({ffmpeg.string(), "-y", "-v", "error", "-i", source.string(), "-frames:v", "1", "-vf",
                    kDownscaleFilter, "-map_metadata", "-1", "-q:v", "3", output.string()},
                   source.parent_path(), &*scratch);
    std::error_code error;
    const bool regular = fs::is_regular_file(output, error);
    const std::uintmax_t size = regular ? fs::file_size(output, error) : 0;
    // Must come before the size test, since file_size returns the largest possible value on an
    // error, not 0. A missing file is let through to the next check, whose message fits it better.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not inspect the preprocessed image.",
                           kRetryExtraction,
                           std::make_exception_ptr(std::system_error(error, output.string())));
    }
    if (!regular || size == 0) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "Image preprocessing completed without producing an image.", kRetryExtraction);
    }
    // The bytes are in memory before the scratch folder goes away at the end of this call.
    return readSourceBytes(output);
}

// Judges by content, not by file name, and gives no retry hint because the same bytes would fail
// again.
std::string ManagedContentExtractor::imageMediaType(std::string_view image) {
    const std::optional<std::string_view> type = domain::FileSignatures::imageMediaType(image);
    if (!type) throw AppException(AppError::Code::OPERATION_FAILED, "Unsupported image content.", std::nullopt);
    return std::string(*type);
}

}  // namespace vesk::infra

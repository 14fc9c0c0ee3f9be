// Validation and encoding helpers of SqliteWorkspaceIndex, shared by the stores
// and read queries.
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace {

constexpr const char* kRetryHint = "Run the corresponding `vesk system` command again.";

// Being noreturn, this lets a caller use a value right after its check, as requireNonBlank's
// callers and the shared_ptr overload below do.
[[noreturn]] void failInput(std::string message) {
    throw app::AppException(app::AppError::Code::OPERATION_FAILED, std::move(message), kRetryHint);
}

}  // namespace

// A missing value and a blank one fail alike, with the label naming the input in the message.
void SqliteWorkspaceIndex::requireNonBlank(std::optional<std::string_view> value, std::string_view label) {
    if (!value || support::isBlank(*value)) failInput("The " + std::string(label) + " must not be blank.");
}

void SqliteWorkspaceIndex::requireRecipeId(std::optional<std::string_view> value) {
    if (!support::Hashing::isLowercaseSha256(value)) failInput("Recipe IDs must be lowercase SHA-256 values.");
}

// Zero rows and more than one both throw, as SqliteError rather than the AppException used for bad
// input.
void SqliteWorkspaceIndex::requireSingleRowUpdated(std::int64_t updatedRows, std::string_view label) {
    if (updatedRows != 1) throw SqliteError(std::string(label) + " was not found");
}

void SqliteWorkspaceIndex::validateEmbeddingVector(const std::vector<float>& vector) {
    if (vector.size() != kEmbeddingDimensions) failInput("Embedding vectors must contain exactly 768 values.");
    for (float value : vector) {
        if (!std::isfinite(value)) failInput("Embedding vectors must contain only finite values.");
    }
}

// The null check must come before the dereference; a null vector reports the same message as one
// of the wrong size.
void SqliteWorkspaceIndex::validateEmbeddingVector(const std::shared_ptr<const std::vector<float>>& vector) {
    if (!vector) failInput("Embedding vectors must contain exactly 768 values.");
    validateEmbeddingVector(*vector);
}

// Keeps first-seen order, so b, a, b gives b, a. A blank entry throws instead of being dropped,
// and empty input gives an empty result.
std::vector<std::string> SqliteWorkspaceIndex::uniqueNonBlankStrings(const std::vector<std::string>& values) {
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const auto& value : values) {
        requireNonBlank(value, "project");
        if (seen.insert(value).second) unique.push_back(value);
    }
    return unique;
}

// A count of 3 gives "?,?,?" and 0 gives an empty string.
std::string SqliteWorkspaceIndex::parameterMarkers(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
    return text;
}

// Built on the first call by testing every code point, then shared. projectStats binds it as the
// character set for SQL trim.
const std::string& SqliteWorkspaceIndex::whiteSpaceCharacters() {
    static const std::string characters = [] {
        std::string text;
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            // Surrogates are not characters and have no valid UTF-8 form, so they are skipped.
            if ((cp < 0xD800 || cp > 0xDFFF) && support::isWhitespace(cp)) support::appendUtf8(text, cp);
        }
        return text;
    }();
    return characters;
}

domain::FileType SqliteWorkspaceIndex::parseFileType(std::string_view storedText) {
    auto type = domain::fileTypeFromName(support::toUpperRoot(storedText));
    if (!type) throw support::InvalidArgument("Unknown stored file type: " + std::string(storedText));
    return *type;
}

std::string SqliteWorkspaceIndex::serializeVectorAsBinary(const std::vector<float>& vector) {
    std::string bytes;
    bytes.reserve(vector.size() * 4);
    for (float value : vector) {
        auto bits = std::bit_cast<std::uint32_t>(value);
        // Shifting out the low byte first fixes little-endian order whatever the host: 1.0f is
        // 0x3F800000 and becomes 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xffu));
    }
    return bytes;
}

}  // namespace vesk::infra

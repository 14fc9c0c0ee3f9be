// FileType and ExtractionStatus: the kind of a document and the state of its
// text extraction, as the index stores them. Plain enumerations; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vesk::domain {

enum class FileType { TEXT, PDF, OFFICE, EPUB, IMAGE, AUDIO, VIDEO, OTHER };

enum class ExtractionStatus { READY, PENDING, FAILED };

inline constexpr std::array<FileType, 8> kFileTypes = {FileType::TEXT,  FileType::PDF,   FileType::OFFICE,
                                                       FileType::EPUB,  FileType::IMAGE, FileType::AUDIO,
                                                       FileType::VIDEO, FileType::OTHER};
inline constexpr std::array<ExtractionStatus, 3> kExtractionStatuses = {
    ExtractionStatus::READY, ExtractionStatus::PENDING, ExtractionStatus::FAILED};

// The constant's name as JSON forms write it ("TEXT", "READY"); stores that keep
// the lower-case form lower-case it with the root locale.
std::string_view name(FileType type);
std::string_view name(ExtractionStatus status);

// The constant whose name equals `text` exactly; absent for any other text.
std::optional<FileType> fileTypeFromName(std::string_view text);
std::optional<ExtractionStatus> extractionStatusFromName(std::string_view text);

}  // namespace vesk::domain

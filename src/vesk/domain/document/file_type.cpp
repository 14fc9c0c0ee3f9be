/*
 * Converts the two enumerations to and from their names. Parsing has no table of its own: it walks
 * the constant arrays and compares each name, so a constant left out of its array would be written
 * but never read back.
 */
#include "vesk/domain/document/file_type.hpp"

namespace vesk::domain {

std::string_view name(FileType type) {
    switch (type) {
        case FileType::TEXT: return "TEXT";
        case FileType::PDF: return "PDF";
        case FileType::OFFICE: return "OFFICE";
        case FileType::EPUB: return "EPUB";
        case FileType::IMAGE: return "IMAGE";
        case FileType::AUDIO: return "AUDIO";
        case FileType::VIDEO: return "VIDEO";
        case FileType::OTHER: return "OTHER";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer. With
    // no default label, compilers can warn when a new constant lacks a case.
    return "OTHER";
}

std::string_view name(ExtractionStatus status) {
    switch (status) {
        case ExtractionStatus::READY: return "READY";
        case ExtractionStatus::PENDING: return "PENDING";
        case ExtractionStatus::FAILED: return "FAILED";
    }
    return "FAILED";
}

std::optional<FileType> fileTypeFromName(std::string_view text) {
    for (FileType type : kFileTypes) {
        if (name(type) == text) return type;
    }
    return std::nullopt;
}

std::optional<ExtractionStatus> extractionStatusFromName(std::string_view text) {
    for (ExtractionStatus status : kExtractionStatuses) {
        if (name(status) == text) return status;
    }
    return std::nullopt;
}

}  // namespace vesk::domain

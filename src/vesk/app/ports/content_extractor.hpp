// The port to text extraction of rich and media files, with its one record.
// The port holds no state; its implementation says what it serialises. The
// record is an immutable value.
#pragma once

#include <filesystem>
#include <string>

#include "vesk/domain/document/file_type.hpp"

namespace vesk::app {

class ContentExtractor {
public:
    // The searchable text of one source and the digest of the bytes it was read from.
    struct Extraction {
        std::string sourceHash;
        std::string body;

        std::string toString() const;
        bool operator==(const Extraction&) const = default;
    };

    ContentExtractor() = default;
    virtual ~ContentExtractor() = default;
    ContentExtractor(const ContentExtractor&) = delete;
    ContentExtractor& operator=(const ContentExtractor&) = delete;

    // PDF, OFFICE, EPUB, IMAGE, AUDIO or VIDEO; the body is never blank.
    virtual Extraction extract(const std::filesystem::path& source, domain::FileType type) = 0;
    // 64 lowercase hex digits naming how that type is extracted.
    virtual std::string recipeId(domain::FileType type) = 0;
};

}  // namespace vesk::app

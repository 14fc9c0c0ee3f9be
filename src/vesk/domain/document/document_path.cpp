/*
 * Turns raw text into a project-relative path by normalising separators first and then testing the
 * result, from the most specific complaint to the general segment scan. The value is stored only
 * after the last test, in its normalised form.
 */
#include "vesk/domain/document/document_path.hpp"

#include <unicode/uchar.h>

#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::domain {

namespace {

bool isLetter(char32_t cp) {
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

// A letter (of any script) followed by ':' reads as a Windows drive, which a
// project-relative path must never carry.
bool hasDrivePrefix(std::string_view value) {
    // A UTF-8 character takes at most four bytes, so eight bytes hold the two characters examined.
    // The cut may split a later character, which is not looked at.
    std::u32string head = support::decodeUtf8(value.substr(0, 8));
    return head.size() >= 2 && isLetter(head[0]) && head[1] == U':';
}

bool hasInvalidSegment(std::string_view value) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = value.find('/', start);
        // The last segment has no "/" after it, and a count of npos makes substr take the rest.
        // "a//b" yields an empty segment between the slashes and is refused.
        std::string_view segment = value.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace

DocumentPath::DocumentPath(std::string_view value) {
    std::string normalized = support::PathSupport::normalizePathSeparators(value);
    // Also guards the front() and back() calls below, which need a non-empty string.
    if (normalized.empty()) throw support::InvalidArgument("Document path must not be empty");
    if (normalized.find('\0') != std::string::npos) {
        throw support::InvalidArgument("Document path must not contain NUL");
    }
    // Tested before the slashes, so "C:/" is reported as a drive and not as a trailing "/".
    if (hasDrivePrefix(normalized)) {
        throw support::InvalidArgument("Document path must not include a Windows drive");
    }
    if (normalized.front() == '/' || normalized.back() == '/') {
        throw support::InvalidArgument("Document path must identify a relative file");
    }
    if (hasInvalidSegment(normalized)) throw support::InvalidArgument("Document path contains an invalid segment");
    value_ = std::move(normalized);
}

std::string DocumentPath::toString() const { return "DocumentPath[value=" + value_ + "]"; }

}  // namespace vesk::domain

/*
 * Compares the start of a file with known byte patterns, through small helpers that check the
 * length before they read. The image test has its own result, and the general detection reuses it.
 * Detection is a chain in which the first match wins, so formats that share a container are told
 * apart by testing the narrower one earlier. A head too short for a pattern simply fails to match
 * it.
 */
#include "vesk/domain/document/file_signatures.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace vesk::domain::FileSignatures {

namespace {

using Bytes = std::span<const unsigned char>;

bool beginsWith(Bytes head, std::string_view pattern) {
    if (pattern.size() > head.size()) return false;
    // Plain char may be signed; without the cast a pattern byte such as 0x89 would be negative and
    // never equal the unsigned byte.
    return std::equal(pattern.begin(), pattern.end(), head.begin(),
                      [](char p, unsigned char h) { return static_cast<unsigned char>(p) == h; });
}

bool bytesAt(Bytes head, std::size_t offset, std::string_view pattern) {
    // subspan is undefined for an offset past the end, so this test must come first.
    if (offset > head.size()) return false;
    return beginsWith(head.subspan(offset), pattern);
}

bool occursAnywhere(Bytes head, std::string_view pattern) {
    if (pattern.size() > head.size()) return false;
    for (std::size_t start = 0; start + pattern.size() <= head.size(); ++start) {
        if (bytesAt(head, start, pattern)) return true;
    }
    return false;
}

// The tag fills bytes 0 to 3 and the type bytes 8 to 11, hence the minimum of 12; the four bytes
// between are not compared.
bool isRiff(Bytes head, std::string_view type) {
    return head.size() >= 12 && beginsWith(head, "RIFF") && bytesAt(head, 8, type);
}

bool isIsoBaseMedia(Bytes head) { return head.size() >= 12 && bytesAt(head, 4, "ftyp"); }

// Reads the brand right after "ftyp", so it means something only once isIsoBaseMedia has accepted
// the head.
bool hasBrand(Bytes head, std::initializer_list<std::string_view> brands) {
    return std::any_of(brands.begin(), brands.end(), [&](std::string_view brand) { return bytesAt(head, 8, brand); });
}

using namespace std::string_view_literals;
// The sv suffix keeps embedded NUL bytes. Built from a plain literal, a pattern that begins with
// "\0" would be empty, and an empty pattern matches any head.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n"sv;
constexpr std::string_view kJpeg = "\xff\xd8\xff"sv;
constexpr std::string_view kTiffLittle = "II*\0"sv;
constexpr std::string_view kTiffBig = "MM\0*"sv;
constexpr std::string_view kTheora = "\x80theora"sv;
constexpr std::string_view kEbml = "\x1a\x45\xdf\xa3"sv;
constexpr std::string_view kMpegProgram = "\0\0\x01\xba"sv;
constexpr std::string_view kMpegSequence = "\0\0\x01\xb3"sv;

Bytes asBytes(std::string_view head) {
    return {reinterpret_cast<const unsigned char*>(head.data()), head.size()};
}

}  // namespace

// The returned views point at string literals, so they stay valid after the head is gone.
std::optional<std::string_view> imageMediaType(Bytes head) {
    if (beginsWith(head, kPng)) return "image/png";
    if (beginsWith(head, kJpeg)) return "image/jpeg";
    if (beginsWith(head, "GIF87a") || beginsWith(head, "GIF89a")) return "image/gif";
    if (beginsWith(head, "BM")) return "image/bmp";
    if (beginsWith(head, kTiffLittle) || beginsWith(head, kTiffBig)) return "image/tiff";
    if (isRiff(head, "WEBP")) return "image/webp";
    // A container with none of these brands gets no media type here, and detect then counts it as
    // video.
    if (isIsoBaseMedia(head)) {
        if (hasBrand(head, {"avif", "avis"})) return "image/avif";
        if (hasBrand(head, {"heic", "heix", "hevc", "hevx"})) return "image/heic";
        if (hasBrand(head, {"mif1", "msf1"})) return "image/heif";
    }
    return std::nullopt;
}

FileType detect(Bytes head) {
    if (beginsWith(head, "%PDF")) return FileType::PDF;
    // Must precede the container test further down, which would otherwise report AVIF and HEIC
    // images as video.
    if (imageMediaType(head)) return FileType::IMAGE;
    // Ogg carries sound as well as pictures, so the search for a Theora marker has to run before
    // the plain "OggS" test that answers audio.
    if (beginsWith(head, "OggS") && occursAnywhere(head, kTheora)) return FileType::VIDEO;
    if (isRiff(head, "WAVE")) return FileType::AUDIO;
    if (beginsWith(head, "ID3")) return FileType::AUDIO;
    if (beginsWith(head, "OggS")) return FileType::AUDIO;
    if (beginsWith(head, "fLaC")) return FileType::AUDIO;
    // An MPEG audio frame starts with eleven set bits.
    if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return FileType::AUDIO;
    if (isRiff(head, "AVI ")) return FileType::VIDEO;
    if (isIsoBaseMedia(head)) return FileType::VIDEO;
    if (beginsWith(head, kEbml)) return FileType::VIDEO;
    if (beginsWith(head, kMpegProgram)) return FileType::VIDEO;
    if (beginsWith(head, kMpegSequence)) return FileType::VIDEO;
    return FileType::OTHER;
}

FileType detect(std::string_view head) { return detect(asBytes(head)); }

std::optional<std::string_view> imageMediaType(std::string_view head) { return imageMediaType(asBytes(head)); }

}  // namespace vesk::domain::FileSignatures

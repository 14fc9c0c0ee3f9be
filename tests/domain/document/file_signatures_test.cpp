/*
 * Pins which file kind and image media type are detected from the first bytes of a file, and that
 * detection stays inside the bytes it is given. One table runs each head through detect and
 * imageMediaType, then repeats detect through the span overload, which must agree. A second test
 * feeds shortened signatures from buffers of matching size, so that a read past the end can be
 * noticed. The last test checks that enum names convert to text and back, with unknown names
 * giving no value.
 */
#include "vesk/domain/document/file_signatures.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vesk::domain {
namespace {

// Takes int because values such as 0x89 would be a narrowing error in a braced list of signed
// char. Zero bytes are kept, since each value is appended on its own and no terminator is looked
// for.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// "RIFF", a four-byte size, then the form type.
std::string riff(const std::string& type) { return "RIFF" + bytes({0x24, 0, 0, 0}) + type; }

// A box size, "ftyp", then the major brand.
std::string ftyp(const std::string& brand) { return bytes({0, 0, 0, 0x18}) + "ftyp" + brand; }

struct SignatureCase {
    const char* name;
    std::string head;
    FileType type;
    // Set for the IMAGE rows and nullopt for the others: imageMediaType must give nothing for a
    // PDF, audio or video head, even though its kind is recognised.
    std::optional<std::string> mediaType;
};

TEST(FileSignaturesTest, DetectsKindAndImageMediaTypeFromLeadingBytes) {
    // Seven bytes long. The cut-off case keeps six of them, losing the final letter, and so must
    // fall back from VIDEO to AUDIO.
    const std::string theoraHeader = bytes({0x80}) + "theora";
    // Near misses stand beside the matches to fix the lengths needed. riff("WAV") and ftyp("hei")
    // are 4 + 4 + 3 = 11 bytes, one short of a complete type or brand, and give OTHER. For MPEG
    // audio the second byte must have its three high bits set: 0xE0 is 1110 0000 and matches, 0xC0
    // is 1100 0000 and does not.
    const SignatureCase cases[] = {
        {"empty", "", FileType::OTHER, std::nullopt},
        {"pdf magic alone", "%PDF", FileType::PDF, std::nullopt},
        {"pdf header", "%PDF-1.7\n", FileType::PDF, std::nullopt},
        {"pdf prefix too short", "%PD", FileType::OTHER, std::nullopt},
        {"png", bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}), FileType::IMAGE, "image/png"},
        {"png truncated", bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), FileType::OTHER, std::nullopt},
        {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), FileType::IMAGE, "image/jpeg"},
        {"jpeg three bytes", bytes({0xFF, 0xD8, 0xFF}), FileType::IMAGE, "image/jpeg"},
        // Two bytes are no JPEG, and D8 has not the three high bits of a frame sync.
        {"jpeg two bytes", bytes({0xFF, 0xD8}), FileType::OTHER, std::nullopt},
        {"gif87a", "GIF87a", FileType::IMAGE, "image/gif"},
        {"gif89a", "GIF89a", FileType::IMAGE, "image/gif"},
        {"gif88a", "GIF88a", FileType::OTHER, std::nullopt},
        {"bmp", "BM6\0\0", FileType::IMAGE, "image/bmp"},
        {"tiff little endian", bytes({0x49, 0x49, 0x2A, 0x00}), FileType::IMAGE, "image/tiff"},
        {"tiff big endian", bytes({0x4D, 0x4D, 0x00, 0x2A}), FileType::IMAGE, "image/tiff"},
        {"webp", riff("WEBP") + "VP8 ", FileType::IMAGE, "image/webp"},
        {"wave", riff("WAVE") + "fmt ", FileType::AUDIO, std::nullopt},
        {"avi", riff("AVI ") + "LIST", FileType::VIDEO, std::nullopt},
        {"riff header of 11 bytes", riff("WAV"), FileType::OTHER, std::nullopt},
        {"riff of another type", riff("RMID"), FileType::OTHER, std::nullopt},
        {"avif", ftyp("avif"), FileType::IMAGE, "image/avif"},
        {"avis", ftyp("avis"), FileType::IMAGE, "image/avif"},
        {"heic", ftyp("heic"), FileType::IMAGE, "image/heic"},
        {"heix", ftyp("heix"), FileType::IMAGE, "image/heic"},
        {"hevc", ftyp("hevc"), FileType::IMAGE, "image/heic"},
        {"hevx", ftyp("hevx"), FileType::IMAGE, "image/heic"},
        {"mif1", ftyp("mif1"), FileType::IMAGE, "image/heif"},
        {"msf1", ftyp("msf1"), FileType::IMAGE, "image/heif"},
        {"mp4 isom", ftyp("isom"), FileType::VIDEO, std::nullopt},
        {"mp4 mp42", ftyp("mp42"), FileType::VIDEO, std::nullopt},
        {"m4a audio", ftyp("M4A "), FileType::VIDEO, std::nullopt},
        {"ftyp in an 11-byte head", ftyp("hei"), FileType::OTHER, std::nullopt},
        {"ogg vorbis", "OggS" + bytes({0, 2}) + "\x01vorbis", FileType::AUDIO, std::nullopt},
        {"ogg with theora", "OggS" + bytes({0, 2, 0, 0}) + theoraHeader, FileType::VIDEO, std::nullopt},
        {"ogg theora at the very end", "OggS" + theoraHeader, FileType::VIDEO, std::nullopt},
        // The Theora header lies beyond the bytes passed in.
        {"ogg theora cut off", "OggS" + bytes({0, 2}) + theoraHeader.substr(0, 6), FileType::AUDIO, std::nullopt},
        {"theora without ogg", "xxxx" + theoraHeader, FileType::OTHER, std::nullopt},
        {"id3", "ID3\x04", FileType::AUDIO, std::nullopt},
        {"flac", "fLaC", FileType::AUDIO, std::nullopt},
        {"mpeg audio frame", bytes({0xFF, 0xFB, 0x90}), FileType::AUDIO, std::nullopt},
        {"mpeg audio frame two bytes", bytes({0xFF, 0xE0}), FileType::AUDIO, std::nullopt},
        {"not a frame sync", bytes({0xFF, 0xC0}), FileType::OTHER, std::nullopt},
        {"single FF", bytes({0xFF}), FileType::OTHER, std::nullopt},
        {"matroska", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F}), FileType::VIDEO, std::nullopt},
        {"mpeg program stream", bytes({0x00, 0x00, 0x01, 0xBA}), FileType::VIDEO, std::nullopt},
        {"mpeg sequence header", bytes({0x00, 0x00, 0x01, 0xB3}), FileType::VIDEO, std::nullopt},
        {"mpeg prefix only", bytes({0x00, 0x00, 0x01}), FileType::OTHER, std::nullopt},
        {"plain text", "hello world", FileType::OTHER, std::nullopt},
        {"zip (office) is not recognised here", "PK\x03\x04", FileType::OTHER, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the names instead of the enum values makes a failure print readable words.
        EXPECT_EQ(name(FileSignatures::detect(c.head)), name(c.type));
        std::optional<std::string_view> media = FileSignatures::imageMediaType(c.head);
        // The view is copied into an owning string so that both sides have the same optional type.
        // A missing media type stays nullopt and is not turned into an empty string.
        EXPECT_EQ(media ? std::optional<std::string>(std::string(*media)) : std::nullopt, c.mediaType);
        // The span form reads the same bytes.
        std::vector<unsigned char> raw(c.head.begin(), c.head.end());
        // Both overloads must give the same kind. The copy into unsigned char keeps each byte's
        // bit pattern, so a difference here would come from how an overload compares bytes of 0x80
        // and above.
        EXPECT_EQ(FileSignatures::detect(std::span<const unsigned char>(raw)), FileSignatures::detect(c.head));
    }
}

TEST(FileSignaturesTest, NeverReadsPastTheGivenBytes) {
    // Every signature cut short at every length, in a buffer of its own size so
    // that AddressSanitizer sees any read past the end.
    const std::string signatures[] = {
        riff("WEBP"), riff("WAVE"), riff("AVI "), ftyp("heic"), ftyp("isom"),
        "OggS" + bytes({0x80}) + "theora", bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}),
    };
    for (const auto& signature : signatures) {
        // The upper bound is included, so the whole signature is tried as well as every shorter
        // piece. Length 0 passes an empty span, whose data pointer may be null.
        for (std::size_t length = 0; length <= signature.size(); ++length) {
            // The cast gives the signed offset that iterator arithmetic expects. The vector is
            // built anew for each length, because a view into the longer string would leave valid
            // bytes behind the end and hide an overrun.
            std::vector<unsigned char> head(signature.begin(), signature.begin() + static_cast<long>(length));
            // The results are dropped, because this test is about which bytes are read and the
            // table above already covers the answers.
            FileSignatures::detect(std::span<const unsigned char>(head.data(), head.size()));
            FileSignatures::imageMediaType(std::span<const unsigned char>(head.data(), head.size()));
        }
    }
}

TEST(FileTypeTest, NamesRoundTripAndUnknownNamesAreAbsent) {
    // Each listed constant goes to its name and back. A constant that name knows but the parser
    // does not would come back as nullopt and fail here.
    for (FileType type : kFileTypes) EXPECT_EQ(fileTypeFromName(name(type)), type);
    for (ExtractionStatus status : kExtractionStatuses) EXPECT_EQ(extractionStatusFromName(name(status)), status);
    // The round trip alone would also pass if both directions agreed on a different spelling, so
    // these two lines fix the text itself.
    EXPECT_EQ(name(FileType::OFFICE), "OFFICE");
    EXPECT_EQ(name(ExtractionStatus::PENDING), "PENDING");
    EXPECT_EQ(fileTypeFromName("text"), std::nullopt);  // exact constant names only
    // Empty and unknown names are reported as an absent value, not as an exception or as OTHER.
    EXPECT_EQ(fileTypeFromName(""), std::nullopt);
    EXPECT_EQ(extractionStatusFromName("DONE"), std::nullopt);
}

}  // namespace
}  // namespace vesk::domain

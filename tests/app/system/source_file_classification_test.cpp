/*
 * Checks how the scanner turns leading bytes, a path and the size seen by the walk into a file
 * type, text, hashes and warnings. The first tests call its static steps directly with small byte
 * strings. The fixture tests write files into a temporary folder and pass them through readFile,
 * which reports warnings through a callback. A walk size can be passed in by hand, so a file can
 * look as if it changed before it was read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::app {
namespace {

using domain::FileType;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Scanner = NioProjectScanner;

// 0x89 cannot start a UTF-8 character, and the "png" case below uses a name without extension, so
// only these bytes can lead to IMAGE.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// `count` control characters (U+0001) among 100 code points.
std::string withControls(int count) { return std::string(count, '\x01') + std::string(100 - count, 'a'); }

TEST(SourceFileClassificationTest, DetectsTypesFromContentBeforeNames) {
    const struct {
        const char* label;
        std::string head;
        // True when `head` is the whole file. "abc\xC3" is text when more bytes may follow, but
        // OTHER when the file ends there. "abc\xE0\x80" is OTHER even in a longer file, because
        // 0x80 can never follow 0xE0.
        bool complete;
        std::string path;
        FileType type;
    } cases[] = {
        {"pdf signature beats txt", "%PDF-1.7 ...", true, "notes.txt", FileType::PDF},
        {"png", kPng + "data", true, "pic", FileType::IMAGE},
        {"empty docx", "", true, "a/report.docx", FileType::OFFICE},
        {"upper-case extension", "PK\x03\x04", true, "REPORT.DOCX", FileType::OFFICE},
        {"epub", "PK\x03\x04", true, "book.epub", FileType::EPUB},
        {"empty file", "", true, "empty", FileType::TEXT},
        {"legacy office binary", std::string("\xD0\xCF\x11\xE0\x00\x00", 6), true, "old.doc", FileType::OTHER},
        {"legacy office name with text", "plain words", true, "old.doc", FileType::TEXT},
        {"cut multi-byte sequence in a longer file", "abc\xC3", false, "a.txt", FileType::TEXT},
        {"truncated sequence at the real end", "ab\xC3", true, "a.txt", FileType::OTHER},
        {"cut sequence that is already malformed", "abc\xE0\x80", false, "a.txt", FileType::OTHER},
        {"two percent controls", withControls(2), true, "a.txt", FileType::TEXT},
        {"three percent controls", withControls(3), true, "a.txt", FileType::OTHER},
        {"tabs and line ends are no controls", std::string(50, '\t') + std::string(50, '\n'), true, "a", FileType::TEXT},
        {"C1 controls count", std::string(10, 'a') + "\xC2\x85", true, "a", FileType::OTHER},
        {"byte order mark is text", "\xEF\xBB\xBFtext", true, "a", FileType::TEXT},
    };
    // The control share is judged by code points: 2 of 100 pass and 3 of 100 do not. U+0085 after
    // ten letters is 1 of 11, about 9 percent, so that case is TEXT if C1 controls stop counting.
    for (const auto& c : cases) {
        EXPECT_EQ(Scanner::detectFileType(c.head, c.complete, c.path), c.type) << c.label;
    }
}

// A dot in a folder name must not count, so "a.docx/readme" has no document type, and neither has
// "docx", which has no dot at all. Since .doc gives none either, the "old.doc" cases above are
// decided by content.
TEST(SourceFileClassificationTest, TakesTheOfficeAndEpubExtensionAfterTheLastDotOfTheName) {
    const struct {
        std::string path;
        std::optional<FileType> type;
    } cases[] = {
        {"a/b.docx", FileType::OFFICE}, {"b.pptm", FileType::OFFICE}, {"x.Epub", FileType::EPUB},
        {"x.doc", std::nullopt},        {"a.docx/readme", std::nullopt}, {"file.", std::nullopt},
        {"docx", std::nullopt},         {"a.docx.bak", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Scanner::documentTypeFromExtension(c.path), c.type) << c.path;
}

TEST(SourceFileClassificationTest, DecodesStrictly) {
    // The three bytes begin a four-byte character. With more input to come they are left out of
    // the result; the same bytes at the real end throw below.
    EXPECT_EQ(Scanner::decodeUtf8("ab\xF0\x9F\x98", false), "ab");
    EXPECT_EQ(Scanner::decodeUtf8("ab\xF0\x9F\x98\x80", true), "ab\xF0\x9F\x98\x80");
    // In order: a character cut at the end, an encoded surrogate (U+D800), an overlong form of
    // "/", and a byte that UTF-8 never uses. The last literal is split because "\xFFb" would be
    // read as a single hex escape.
    for (const std::string& malformed : {std::string("ab\xF0\x9F\x98"), std::string("\xED\xA0\x80"),
                                        std::string("\xC0\xAF"), std::string("a\xFF" "b")}) {
        EXPECT_THROW(Scanner::decodeUtf8(malformed, true), Scanner::MalformedInput);
    }
    EXPECT_THROW(Scanner::decodeUtf8("\xED\xA0", false), Scanner::MalformedInput);  // a surrogate on its way
}

TEST(SourceFileClassificationTest, ConvertsModificationTimesWithoutOverflow) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // 9223372036 s plus 854775807 ns is exactly the largest int64, and one nanosecond more must
    // stay there instead of wrapping. -1 s plus 999999999 ns is -1 ns, which becomes 0 like other
    // times before the epoch. The last two rows would already overflow when the seconds are
    // multiplied.
    const struct {
        std::int64_t seconds;
        std::int64_t nanos;
        std::int64_t expected;
    } cases[] = {
        {1, 5, 1000000005},
        {0, 0, 0},
        {-1, 999999999, 0},
        {9223372036, 854775807, max},
        {9223372036, 854775808, max},
        {std::numeric_limits<std::int64_t>::max() / 2, 0, max},
        {std::numeric_limits<std::int64_t>::min() / 2, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Scanner::modifiedTimeNanos(c.seconds, c.nanos), c.expected) << c.seconds << "s " << c.nanos << "ns";
    }
}

class SourceFileReadTest : public ::testing::Test {
protected:
    struct Read {
        Scanner::ReadFile file;
        std::vector<std::string> warnings;
    };

    // Reads `name` with the size the walk would have seen, unless one is given.
    Read read(const std::string& name, std::optional<std::int64_t> walkSize = std::nullopt) {
        Read result;
        // A missing file gets size 0, since file_size would throw before readFile could report the
        // failure itself.
        const std::int64_t size =
            walkSize ? *walkSize
                     : (std::filesystem::exists(tree / name) ? static_cast<std::int64_t>(std::filesystem::file_size(tree / name)) : 0);
        // 42 is the modification time handed in, which the first read test expects back unchanged.
        // The callback refers to the local `result`, so it is valid only during this call.
        result.file = Scanner(1).readFile(tree / name, name, size, 42,
                                          [&](const std::string& warning) { result.warnings.push_back(warning); });
        return result;
    }

    testing::TempTree tree;
};

TEST_F(SourceFileReadTest, ReadsTextWholeAndKeepsItExact) {
    const std::string text = "\xEF\xBB\xBF# Title\r\nbody\n";
    tree.write("bom.md", text);
    // `this->` is needed because the new variable `read` already hides the method inside its own
    // initializer.
    const Read read = this->read("bom.md");
    EXPECT_EQ(read.file.fileType, FileType::TEXT);
    EXPECT_EQ(read.file.decodedText, text);
    EXPECT_EQ(read.file.decodedTextHash, support::Hashing::sha256HexUtf8(text));
    // Text carries a hash of its decoded form only; sourceHash is filled for documents such as PDF
    // and for oversized text.
    EXPECT_EQ(read.file.sourceHash, std::nullopt);
    EXPECT_EQ(read.file.sizeBytes, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(read.file.modifiedTimeNs, 42);
    EXPECT_FALSE(read.file.failed);
    EXPECT_TRUE(read.warnings.empty());
}

TEST_F(SourceFileReadTest, ClassifiesEachKindOfFile) {
    // The two-byte character sits at offsets 8191 and 8192, so a head of 8192 bytes ends in its
    // middle. The full 10000 bytes must still come back as text.
    std::string cutAtHead(8191, 'a');
    cutAtHead += "\xC3\xA9" + std::string(10000 - 8193, 'b');
    const std::string pdf = "%PDF-1.4\n" + std::string(20000, '\0');
    tree.write("empty", "");
    tree.write("empty.docx", "");
    tree.write("cut.txt", cutAtHead);
    tree.write("short.txt", "ab\xC3");
    // The length is given because the first byte is zero; without it the string would be empty and
    // the file classified as TEXT.
    tree.write("binary.dat", std::string("\x00\x01\x02\x03", 4));
    tree.write("paper.txt", pdf);
    // The bad byte lies beyond the part that decides the type, so the type stays TEXT while
    // decoding the rest fails. The warning counts bytes from zero, hence 9000.
    tree.write("late-error.txt", std::string(9000, 'a') + "\xFF");

    const struct {
        std::string name;
        FileType type;
        std::optional<std::string> text;
        std::optional<std::string> hash;
        std::vector<std::string> warnings;
    } cases[] = {
        {"empty", FileType::TEXT, "", std::nullopt, {}},
        {"empty.docx", FileType::OFFICE, std::nullopt, support::Hashing::sha256Hex(std::string()), {}},
        {"cut.txt", FileType::TEXT, cutAtHead, std::nullopt, {}},
        {"short.txt", FileType::OTHER, std::nullopt, std::nullopt, {}},
        {"binary.dat", FileType::OTHER, std::nullopt, std::nullopt, {}},
        {"paper.txt", FileType::PDF, std::nullopt, support::Hashing::sha256Hex(pdf), {}},
        {"late-error.txt", FileType::TEXT, std::nullopt, std::nullopt,
         {"Could not inspect late-error.txt: Malformed UTF-8 input at byte 9000"}},
    };
    for (const auto& c : cases) {
        const Read read = this->read(c.name);
        EXPECT_EQ(read.file.fileType, c.type) << c.name;
        EXPECT_EQ(read.file.decodedText, c.text) << c.name;
        EXPECT_EQ(read.file.sourceHash, c.hash) << c.name;
        // Malformed text loses its text and adds a warning, yet does not set `failed`; the
        // oversized files below do.
        EXPECT_FALSE(read.file.failed) << c.name;
        EXPECT_EQ(read.warnings, c.warnings) << c.name;
    }
}

TEST_F(SourceFileReadTest, ReadsTextUpToTheLimitAndOnlyHashesBeyondIt) {
    const std::string atLimit(static_cast<std::size_t>(Scanner::kTextSizeLimit), 'x');
    tree.write("limit.txt", atLimit);
    tree.write("over.txt", atLimit + "x");

    const Read limit = read("limit.txt");
    EXPECT_EQ(limit.file.decodedText->size(), atLimit.size());
    EXPECT_TRUE(limit.warnings.empty());

    // One byte past the limit drops the text, but the hash still covers the whole content.
    const Read over = read("over.txt");
    EXPECT_EQ(over.file.fileType, FileType::TEXT);
    EXPECT_TRUE(over.file.failed);
    EXPECT_EQ(over.file.decodedText, std::nullopt);
    EXPECT_EQ(over.file.sourceHash, support::Hashing::sha256Hex(atLimit + "x"));
    EXPECT_THAT(over.warnings, ElementsAre("Skipped over.txt: text file exceeds 8388608 bytes."));
}

// A file that grew between the walk and the read used to be read whole, past
// the limit, and stored with a size that disagreed with its text.
TEST_F(SourceFileReadTest, FilesThatChangedSinceTheWalkAreJudgedByWhatWasRead) {
    const std::string pastTheLimit(static_cast<std::size_t>(Scanner::kTextSizeLimit) + 10, 'p');
    tree.write("grew.txt", std::string(12000, 'g'));
    tree.write("grew-past-the-limit.txt", pastTheLimit);
    tree.write("was-big.txt", "small now");

    const Read grew = read("grew.txt", 100);
    EXPECT_EQ(grew.file.decodedText, std::string(12000, 'g'));
    EXPECT_EQ(grew.file.sizeBytes, 12000) << "the size of the stored text";

    // The walk size of 100 is far below the limit, so only the count of bytes really read can
    // reveal the excess.
    const Read pastLimit = read("grew-past-the-limit.txt", 100);
    EXPECT_TRUE(pastLimit.file.failed);
    EXPECT_FALSE(pastLimit.file.decodedText.has_value());
    EXPECT_EQ(pastLimit.file.sourceHash, support::Hashing::sha256Hex(pastTheLimit)) << "the digest covers the whole file";
    EXPECT_THAT(pastLimit.warnings, ElementsAre("Skipped grew-past-the-limit.txt: text file exceeds 8388608 bytes."));

    // The opposite case: a walk size over the limit must not reject a file that now holds nine
    // bytes.
    const Read wasBig = read("was-big.txt", Scanner::kTextSizeLimit + 1);
    EXPECT_FALSE(wasBig.file.failed);
    EXPECT_EQ(wasBig.file.decodedText, "small now");
    EXPECT_EQ(wasBig.file.sizeBytes, 9);
}

// A read failure is not a verdict on the file: it is read again next time.
TEST_F(SourceFileReadTest, OnlyInputOutputFailuresMarkAFileForReadingAgain) {
    tree.write("fine.txt", "text");
    tree.write("binary.bin", std::string("\x00\x01\x02", 3));
    tree.write("bad-utf8.txt", std::string(9000, 'a') + "\xff");
    tree.write("oversized.txt", std::string(static_cast<std::size_t>(Scanner::kTextSizeLimit) + 1, 'o'));
    struct Case {
        const char* name;
        bool readFailed;
    };
    for (const Case& c : {Case{"fine.txt", false}, Case{"binary.bin", false}, Case{"bad-utf8.txt", false},
                          Case{"oversized.txt", false}, Case{"gone.txt", true}}) {
        SCOPED_TRACE(c.name);
        // `readFailed` is separate from `failed`: oversized.txt sets only the latter. gone.txt is
        // never written, so opening it is what fails.
        EXPECT_EQ(read(c.name, 10).file.readFailed, c.readFailed);
    }
    const Read gone = read("gone.txt", 10);
    EXPECT_EQ(gone.file.fileType, FileType::OTHER);
    EXPECT_THAT(gone.warnings, ElementsAre("Could not inspect gone.txt: file is not readable."));
}

}  // namespace
}  // namespace vesk::app

// SHA-256 of bytes and files, hex, the digest pattern, Base64 and random UUIDs.
#include "common/temp_tree.hpp"
#include "vesk/support/hashing.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "vesk/support/errors.hpp"

namespace vesk::support {
namespace {

// The digest of zero bytes. It is the expected value for both the empty string and the empty file,
// and the valid digest from which the pattern cases derive their broken variants.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class SupportHashingFiles : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed when the statement ends, before the
    // caller gets the path to hash. Binary mode and the explicit size keep newlines and NUL bytes
    // as given.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto file = dir_ / name;
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    testing::TempTree tree_;
    // Initialized from tree_, so tree_ must stay declared above it.
    std::filesystem::path dir_ = tree_.root();
};

TEST(SupportHashing, DigestsOfBytes) {
    struct Case {
        std::string bytes;
        const char* hex;
    };
    // The last message is 56 bytes long. With the padding byte and the 8-byte length it needs 65
    // bytes, one more than a 64-byte SHA-256 block, so its padding spills into a second block.
    const Case cases[] = {
        {"", kEmptySha256},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hashing::sha256Hex(std::string_view(c.bytes)), c.hex);
        EXPECT_EQ(Hashing::sha256Hex(c.bytes), c.hex);  // a std::string is bytes, not a file name
        EXPECT_EQ(Hashing::sha256HexUtf8(c.bytes), c.hex);
    }
}

TEST(SupportHashing, IncrementalDigestMatchesOneShotAndEndsOnce) {
    const std::string text(10000, 'q');
    Sha256 digest = Hashing::newSha256Digest();
    // The pieces are 1, 4999 and 5000 bytes, cut at offsets 1 and 5000. Neither is a multiple of
    // 64, so the digest has to carry a partly filled block between calls. The empty update must
    // change nothing.
    digest.update(std::string_view(text).substr(0, 1));
    digest.update(std::string_view(text).substr(1, 4999));
    digest.update(text.data() + 5000, 5000);
    digest.update("", 0);
    EXPECT_EQ(digest.finishHex(), Hashing::sha256Hex(std::string_view(text)));
    EXPECT_THROW(digest.update("x"), IllegalState);
    EXPECT_THROW(digest.finish(), IllegalState);

    // Covers move construction and then move assignment onto a digest that was still open. If the
    // assignment left out the finished state, fresh would accept the update.
    Sha256 moved = std::move(digest);
    Sha256 fresh;
    fresh = std::move(moved);
    EXPECT_THROW(fresh.update("x"), IllegalState);  // the finished state moves along
}

TEST_F(SupportHashingFiles, FileDigestEqualsDigestOfItsBytesAcrossBlockEdges) {
    // Sizes one below, at and one above 8192, then exactly two such blocks, and 20000, which is
    // two blocks and a remainder of 3616.
    for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16384u, 20000u}) {
        std::string bytes(size, '\0');
        // The pattern repeats every 251 bytes, which does not divide 8192, so neighbouring blocks
        // differ and a skipped, repeated or swapped block would change the digest.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
        const auto file = write("f" + std::to_string(size), bytes);
        EXPECT_EQ(Hashing::sha256Hex(file), Hashing::sha256Hex(std::string_view(bytes))) << size;
    }
    EXPECT_EQ(Hashing::sha256Hex(write("empty", "")), kEmptySha256);
}

TEST_F(SupportHashingFiles, FileErrorsNameThePath) {
    const auto missing = dir_ / "missing.bin";
    try {
        Hashing::sha256Hex(missing);
        // Reached only when nothing was thrown. The failure is not fatal, so the directory case
        // below still runs; an exception of another type leaves the test and fails it.
        ADD_FAILURE() << "missing file hashed";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    // A directory opens on some systems but cannot be read: never the empty digest.
    try {
        Hashing::sha256Hex(dir_);
        ADD_FAILURE() << "directory hashed";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find(dir_.string()), std::string::npos) << e.what();
    }
}

TEST(SupportHashing, HexAndDigestPattern) {
    // The length is passed because the first byte is NUL and would otherwise end the literal at
    // once.
    EXPECT_EQ(Hashing::hex(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
    EXPECT_EQ(Hashing::hex(""), "");

    const std::string good(kEmptySha256);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::optional<std::string> value;
        bool ok;
    };
    // Some wrong values keep the length of 64, such as a leading space replacing the first digit
    // or a final "g", so only a check of the characters can reject them.
    const Case cases[] = {
        {good, true},
        {std::string(64, '0'), true},
        {upper, false},
        {good.substr(1), false},
        {good + "0", false},
        {" " + good.substr(1), false},
        {" " + good + " ", false},
        {good.substr(0, 63) + "g", false},
        {std::string(), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Keeps an absent value apart from an empty one; both must be refused. The view borrows
        // from c.value, which outlives the call.
        const std::optional<std::string_view> view = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        EXPECT_EQ(Hashing::isLowercaseSha256(view), c.ok) << c.value.value_or("<absent>");
    }
}

TEST(SupportHashing, Base64UsesTheStandardAlphabetWithPadding) {
    struct Case {
        std::string in;
        const char* out;
    };
    // The inputs cover each remainder modulo 3, hence two, one or no padding signs. The bytes fb
    // ff split into the six-bit values 62, 63 and 60, which gives "+/8=" and reaches both
    // non-alphanumeric signs.
    const Case cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
    // Long input has no line breaks.
    EXPECT_EQ(base64Encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

TEST(SupportHashing, RandomValues) {
    EXPECT_EQ(randomBytes(0), "");
    const std::string a = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, randomBytes(32));

    // The fixed 4 is the UUID version, and [89ab] holds the variant bits 10 at the top of that
    // digit.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 20; ++i) {
        const std::string id = randomUuid();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    }
    EXPECT_NE(randomUuid(), randomUuid());
}

}  // namespace
}  // namespace vesk::support

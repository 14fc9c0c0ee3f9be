/*
 * Computes SHA-256 digests of bytes and files, and produces random bytes, Base64 text and UUIDs.
 * Digests take one of two paths: bytes in memory go through Sha256 and the linked-in SHA256_*
 * functions, while files go through EvpSha256, whose functions come from the libcrypto table
 * filled on first use. Both give raw bytes that Hashing::hex turns into text. A Sha256 takes any
 * number of updates and then one finish; after that, or after being moved from, it throws
 * IllegalState. randomUuid builds on randomBytes and Hashing::hex.
 */
#include "vesk/support/hashing.hpp"

// The low-level SHA-256 is deprecated in OpenSSL 3 but is the one part of it
// that needs no library context: linked from the static archive, a digest of a
// few bytes costs a few thousand instructions instead of loading libcrypto and
// initialising its providers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "vesk/support/errors.hpp"
#include "vesk/support/shared_library.hpp"

namespace vesk::support {

namespace {

// libcrypto's digest functions, loaded on the first digest: commands that
// never hash do not load OpenSSL at start-up.
#define VESK_CRYPTO_FUNCTIONS(X)          \
    X(md_ctx_new, EVP_MD_CTX_new)         \
    X(md_ctx_free, EVP_MD_CTX_free)       \
    X(sha256, EVP_sha256)                 \
    X(digest_init_ex, EVP_DigestInit_ex)  \
    X(digest_update, EVP_DigestUpdate)    \
    X(digest_final_ex, EVP_DigestFinal_ex)

struct CryptoLibrary {
    // The same list is expanded here and in get(), so the fields and the lookups that fill them
    // stay in step.
    VESK_CRYPTO_FUNCTIONS(VESK_LIBRARY_FIELD)

    static const CryptoLibrary& get() {
        // A function-local static is initialised once even when several threads arrive together.
        // If the loader throws, nothing is stored and the next call tries again.
        static const CryptoLibrary api = [] {
            const SharedLibrary library = SharedLibrary::open("libcrypto.so.3", "libssl3");
            CryptoLibrary table{};
            VESK_CRYPTO_FUNCTIONS(VESK_LIBRARY_BIND)
            return table;
        }();
        return api;
    }
};

// Large streamed inputs (files) go through EVP, loaded on their first use.
class EvpSha256 {
public:
    EvpSha256() : crypto_(CryptoLibrary::get()), context_(crypto_.md_ctx_new()) {
        if (context_ == nullptr || crypto_.digest_init_ex(context_, crypto_.sha256(), nullptr) != 1) {
            throw IllegalState("SHA-256 is unavailable");
        }
    }
    // Runs only for a fully constructed object, so the context here is never null.
    ~EvpSha256() { crypto_.md_ctx_free(context_); }
    // A copy would share the context pointer, and both destructors would free it.
    EvpSha256(const EvpSha256&) = delete;
    EvpSha256& operator=(const EvpSha256&) = delete;

    void update(const void* data, std::size_t size) {
        if (size != 0 && crypto_.digest_update(context_, data, size) != 1) throw IllegalState("SHA-256 update failed");
    }
    std::string finish() {
        // Sized for the largest digest EVP can produce; length reports how much was written, 32
        // bytes for SHA-256.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (crypto_.digest_final_ex(context_, digest, &length) != 1) throw IllegalState("SHA-256 finish failed");
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

private:
    // Must stay declared before context_: members are initialised in declaration order, and
    // context_ is created through crypto_.
    const CryptoLibrary& crypto_;
    EVP_MD_CTX* context_;
};

}  // namespace

// Defined here so that the header needs no OpenSSL types. The finished flag is what turns a late
// update or a second finish into an exception.
struct Sha256::State {
    SHA256_CTX context{};
    bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (SHA256_Init(&state_->context) != 1) throw IllegalState("SHA-256 is unavailable");
}

// Defaulted here and not in the header, because unique_ptr can destroy State only where the type
// is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
    // A moved-from object holds no state, so the null test must come before the flag is read.
    if (!state_ || state_->finished) throw IllegalState("SHA-256 digest is already finished");
    if (size == 0) return;
    if (SHA256_Update(&state_->context, data, size) != 1) throw IllegalState("SHA-256 update failed");
}

std::string Sha256::finish() {
    if (!state_ || state_->finished) throw IllegalState("SHA-256 digest is already finished");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Set before the final step, so a digest whose finish fails is closed too and cannot be
    // updated or finished again.
    state_->finished = true;
    if (SHA256_Final(digest, &state_->context) != 1) throw IllegalState("SHA-256 finish failed");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Sha256::finishHex() { return Hashing::hex(finish()); }

namespace {

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

namespace Hashing {

std::string sha256Hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Saved at once, since building the message may itself change errno.
        const int error = errno;
        throw IoError("Could not open " + pathText(file) + ": " + std::generic_category().message(error));
    }
    EvpSha256 digest;
    std::vector<char> buffer(8192);
    while (true) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize count = in.gcount();
        // A read error (a directory, a failing device) sets badbit; the end of
        // the file only sets eofbit and failbit.
        if (in.bad()) throw IoError("Could not read " + pathText(file));
        // The last block is short and already sets failbit, so its bytes must be digested before
        // the stream is tested. A file of 10,000 bytes gives 8,192 and then 1,808 with the stream
        // failed; one of exactly 8,192 needs a second read that returns 0.
        if (count > 0) digest.update(buffer.data(), static_cast<std::size_t>(count));
        if (!in) break;
    }
    return hex(digest.finish());
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finishHex();
}

std::string sha256HexUtf8(std::string_view value) { return sha256Hex(value); }

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would index before the table.
        // As unsigned, 0xAB gives 10 and 11, hence "ab".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Accepts exactly 64 characters from 0-9 and a-f. Uppercase digits are rejected, which matches
// what hex() writes; an absent value gives false.
bool isLowercaseSha256(const std::optional<std::string_view>& value) {
    return value && value->size() == 64 &&
           std::all_of(value->begin(), value->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Sha256 newSha256Digest() { return Sha256(); }

}  // namespace Hashing

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count == 0) return out;
    if (count > static_cast<std::size_t>(INT32_MAX)) throw InvalidArgument("Too many random bytes requested");
    // The kernel's generator, as OpenSSL seeds itself from; it blocks only
    // until the pool is first initialised at boot.
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so each round requests the remainder at the
    // next free position. An interrupted call is repeated without losing what was already filled.
    while (filled < count) {
        const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IllegalState("Secure random bytes are unavailable");
        }
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    // The standard alphabet with '=' padding, no line breaks.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes becomes four characters: 4 bytes give 4 * (6 / 3) = 8.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first.
        // "Man" is 0x4D616E, giving 19, 22, 5 and 46, so "TWFu".
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(kAlphabet[group >> 18 & 0x3F]);
        out.push_back(kAlphabet[group >> 12 & 0x3F]);
        out.push_back(kAlphabet[group >> 6 & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes are left; the missing ones count as zero bits and their characters
        // become '='. "Ma" gives "TWE=" and "M" gives "TQ==". byte(i + 1) is read only when it
        // exists.
        const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(kAlphabet[group >> 18 & 0x3F]);
        out.push_back(kAlphabet[group >> 12 & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string randomUuid() {
    std::string bytes = randomBytes(16);
    // Keeps the low four random bits and fixes the high four: 0xAB becomes 0x4B, so the third
    // group always starts with "4".
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
    // Fixes the top two bits to 10, so the fourth group starts with 8, 9, a or b; 0xFF becomes
    // 0xBF.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // IETF variant
    const std::string h = Hashing::hex(bytes);
    // The 32 digits are cut 8-4-4-4-12; with four hyphens that makes 36 characters.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace vesk::support

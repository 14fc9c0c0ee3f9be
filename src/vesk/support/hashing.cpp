#include "vesk/support/hashing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::support {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw IllegalState("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
    if (!state_ || state_->finished) throw IllegalState("SHA-256 digest is already finished");
    if (size == 0) return;
    if (EVP_DigestUpdate(state_->context, data, size) != 1) throw IllegalState("SHA-256 update failed");
}

std::string Sha256::finish() {
    if (!state_ || state_->finished) throw IllegalState("SHA-256 digest is already finished");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    state_->finished = true;
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) throw IllegalState("SHA-256 finish failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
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
        const int error = errno;
        throw IoError("Could not open " + pathText(file) + ": " + std::generic_category().message(error));
    }
    Sha256 digest;
    std::vector<char> buffer(8192);
    while (true) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize count = in.gcount();
        // A read error (a directory, a failing device) sets badbit; the end of
        // the file only sets eofbit and failbit.
        if (in.bad()) throw IoError("Could not read " + pathText(file));
        if (count > 0) digest.update(buffer.data(), static_cast<std::size_t>(count));
        if (!in) break;
    }
    return digest.finishHex();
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
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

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
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw IllegalState("Secure random bytes are unavailable");
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Encode in slices so the length always fits EVP_EncodeBlock's int.
    constexpr std::size_t kSlice = 3 * (1 << 20);
    for (std::size_t pos = 0; pos < bytes.size(); pos += kSlice) {
        const std::size_t n = std::min(kSlice, bytes.size() - pos);
        std::string chunk(4 * ((n + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(chunk.data()),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                            static_cast<int>(n));
        out.append(chunk.data(), static_cast<std::size_t>(written));
    }
    return out;
}

std::string randomUuid() {
    std::string bytes = randomBytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // IETF variant
    const std::string h = Hashing::hex(bytes);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace vesk::support

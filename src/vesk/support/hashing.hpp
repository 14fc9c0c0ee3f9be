// SHA-256 digests as lowercase hexadecimal (OpenSSL's low-level SHA-256 linked
// in; file digests through EVP, loaded on first use),
// random bytes (the kernel's generator),
// Base64 and random UUIDs. Each call owns its digest: safe on every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support {

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    // Finishes the digest: 32 raw bytes. The object cannot be updated afterwards.
    std::string finish();
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace Hashing {
// Streams the file in 8,192-byte blocks; open and read errors throw IoError.
std::string sha256Hex(const std::filesystem::path& file);
std::string sha256Hex(std::string_view bytes);
// Text arguments are bytes to digest, never file names (pass a path for a file).
inline std::string sha256Hex(const std::string& bytes) { return sha256Hex(std::string_view(bytes)); }
inline std::string sha256Hex(const char* bytes) { return sha256Hex(std::string_view(bytes)); }
std::string sha256HexUtf8(std::string_view value);
std::string hex(std::string_view bytes);
bool isLowercaseSha256(const std::optional<std::string_view>& value);
inline bool isLowercaseSha256(std::string_view value) { return isLowercaseSha256(std::optional<std::string_view>(value)); }
inline bool isLowercaseSha256(const std::string& value) { return isLowercaseSha256(std::string_view(value)); }
inline bool isLowercaseSha256(const char* value) {
    return value != nullptr && isLowercaseSha256(std::string_view(value));
}
inline bool isLowercaseSha256(const std::optional<std::string>& value) {
    return value && isLowercaseSha256(std::string_view(*value));
}
Sha256 newSha256Digest();
}  // namespace Hashing

std::string randomBytes(std::size_t count);
std::string base64Encode(std::string_view bytes);
// A random (version 4) UUID in its 36-character lowercase text form.
std::string randomUuid();

}  // namespace vesk::support

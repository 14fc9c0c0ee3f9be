#include "vesk/infra/sqlite/sqlite_vec_extension.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "vesk/support/errors.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::infra {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLibraryFiles = {{
    {"windows-x86_64", "vec0.dll"},
    {"darwin-arm64", "vec0.dylib"},
    {"linux-x86_64", "vec0.so"},
}};

std::string errnoText() { return std::strerror(errno); }

// Removes the temporary file unless it was renamed into place.
struct TemporaryFile {
    std::filesystem::path path;
    int fd = -1;
    bool published = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!published && !path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// True when `file` is a plain file holding exactly `expected`. The bytes are
// compared in full with the carried copy: that decides the same as comparing
// digests, without hashing either side on every connection.
bool holdsExactly(const std::filesystem::path& file, std::string_view expected) {
    // A symbolic link could be retargeted after the check, so only a plain file
    // counts; O_NONBLOCK keeps a FIFO planted at the path from stalling the open.
    Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (in.fd < 0) return false;
    struct stat info {};
    if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) != expected.size()) {
        return false;
    }
    std::vector<char> buffer(std::size_t{64} * 1024);
    std::size_t offset = 0;
    while (true) {
        ssize_t count = ::read(in.fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (count == 0) return offset == expected.size();
        const auto length = static_cast<std::size_t>(count);
        if (length > expected.size() - offset || std::memcmp(buffer.data(), expected.data() + offset, length) != 0) {
            return false;
        }
        offset += length;
    }
}

void writeAtomically(const std::filesystem::path& target, std::string_view bytes) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) throw support::IoError("Could not create " + target.parent_path().string() + ": " + error.message());

    std::string pattern = (target.parent_path() / (target.filename().string() + ".XXXXXX.tmp")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    TemporaryFile temporary;
    temporary.fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (temporary.fd < 0) throw support::IoError("Could not create a temporary file for " + target.string() + ": " + errnoText());
    temporary.path = name.data();

    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(temporary.fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw support::IoError("Could not write " + temporary.path.string() + ": " + errnoText());
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(temporary.fd) != 0) throw support::IoError("Could not write " + temporary.path.string() + ": " + errnoText());
    int fd = std::exchange(temporary.fd, -1);
    if (::close(fd) != 0) throw support::IoError("Could not write " + temporary.path.string() + ": " + errnoText());

    // rename() replaces the target atomically: a concurrent loader sees the old or the new file, never half of one.
    std::filesystem::rename(temporary.path, target, error);
    if (error) throw support::IoError("Could not move " + temporary.path.string() + " to " + target.string() + ": " + error.message());
    temporary.published = true;
}

// Extension loading is on only while this guard lives, and off again whatever happens.
class ExtensionLoadingEnabled {
public:
    explicit ExtensionLoadingEnabled(sqlite3* db) : db_(db) {
        if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) {
            throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
        }
    }
    ~ExtensionLoadingEnabled() { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr); }
    ExtensionLoadingEnabled(const ExtensionLoadingEnabled&) = delete;
    ExtensionLoadingEnabled& operator=(const ExtensionLoadingEnabled&) = delete;

private:
    sqlite3* db_;
};

}  // namespace

SqliteVecExtension::SqliteVecExtension(std::filesystem::path dataDirectory, std::string platformId)
    : dataDirectory_(std::move(dataDirectory)), platformId_(std::move(platformId)) {}

std::optional<std::string_view> SqliteVecExtension::libraryFileName(std::string_view platformId) {
    for (const auto& [platform, file] : kLibraryFiles) {
        if (platform == platformId) return file;
    }
    return std::nullopt;
}

std::filesystem::path SqliteVecExtension::extractLibrary() const {
    auto fileName = libraryFileName(platformId_);
    if (!fileName) throw support::IoError("sqlite-vec does not support host platform: " + platformId_);
    std::string resourceName = "sqlite-vec/" + std::string(kVersion) + "/" + platformId_ + "/" + std::string(*fileName);
    auto bytes = support::findResource(resourceName);
    if (!bytes) throw support::IoError("bundled sqlite-vec library is missing: /" + resourceName);

    std::filesystem::path target = dataDirectory_ / "sqlite-vec" / std::string(kVersion) / platformId_ / std::string(*fileName);
    if (!holdsExactly(target, *bytes)) writeAtomically(target, *bytes);
    return target;
}

void SqliteVecExtension::load(SqliteConnection& connection) const {
    // The exact verified file is loaded: a name without its suffix would let
    // SQLite try a sibling file of that bare name first.
    std::filesystem::path library = extractLibrary();
    {
        ExtensionLoadingEnabled enabled(connection.handle());
        char* message = nullptr;
        int rc = sqlite3_load_extension(connection.handle(), library.c_str(), nullptr, &message);
        if (rc != SQLITE_OK) {
            std::string text = message != nullptr ? message : sqlite3_errstr(rc);
            sqlite3_free(message);
            throw SqliteError(text, rc);
        }
    }
    auto version = connection.prepare("SELECT vec_version()");
    if (!version.step()) throw SqliteError("sqlite-vec did not report its version");
}

}  // namespace vesk::infra

#include "vesk/infra/runtime/package_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "vesk/infra/runtime/archive_library.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace fs = std::filesystem;

namespace vesk::infra::PackageArchive {
namespace {

const ArchiveLibrary& libarchive() { return ArchiveLibrary::get(); }

using support::IoError;

constexpr std::size_t kBlock = 8192;

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string archiveError(archive* a, const std::string& fallback) {
    const char* text = libarchive().error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : fallback;
}

struct ReadCloser {
    void operator()(archive* a) const { libarchive().read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { libarchive().write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { libarchive().entry_free(e); }
};

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A zip read through its central directory. The file is opened without
// blocking and must be a regular file: a FIFO or a device named as the
// archive would otherwise hang the import or never end.
class ZipReader {
public:
    explicit ZipReader(const fs::path& zip) {
        file_.fd = ::open(zip.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file_.fd < 0) throw IoError("Could not open " + zip.string() + ": " + errnoText(errno));
        struct stat info {};
        if (::fstat(file_.fd, &info) != 0) throw IoError("Could not read " + zip.string() + ": " + errnoText(errno));
        if (!S_ISREG(info.st_mode)) throw IoError("Artifact archive is not a regular file: " + zip.string());
        const int flags = ::fcntl(file_.fd, F_GETFL);
        if (flags < 0 || ::fcntl(file_.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            throw IoError("Could not read " + zip.string() + ": " + errnoText(errno));
        }
        archive_.reset(libarchive().read_new());
        if (!archive_) throw IoError("Could not create a zip reader");
        libarchive().read_support_format_zip_seekable(archive_.get());
        if (libarchive().read_open_fd(archive_.get(), file_.fd, 64 * 1024) != ARCHIVE_OK) {
            throw IoError(archiveError(archive_.get(), "Could not open " + zip.string()));
        }
    }

    archive* get() const { return archive_.get(); }

private:
    FdCloser file_;  // closed after the reader that uses it is freed
    std::unique_ptr<archive, ReadCloser> archive_;
};

// Moves to the next entry; false at the end.
bool nextEntry(archive* a, archive_entry** entry, const fs::path& zip) {
    const int status = libarchive().read_next_header(a, entry);
    if (status == ARCHIVE_EOF) return false;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw IoError(archiveError(a, "Could not read " + zip.string()));
    return true;
}

std::string nameOf(archive_entry* entry) {
    const char* name = libarchive().entry_pathname(entry);
    return name == nullptr ? std::string() : std::string(name);
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw IoError("Could not write " + path.string() + ": " + errnoText(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void writePackageArchive(const fs::path& temporary, const std::set<std::string>& digests,
                         const std::function<fs::path(const std::string& digest)>& packageFor) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError("Could not create " + temporary.string() + ": " + errnoText(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<archive, WriteCloser> a(libarchive().write_new());
    if (!a) throw IoError("Could not create a zip writer");
    if (libarchive().write_set_format_zip(a.get()) != ARCHIVE_OK ||
        libarchive().write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
        libarchive().write_open_fd(a.get(), fd) != ARCHIVE_OK) {
        throw IoError(archiveError(a.get(), "Could not start writing " + temporary.string()));
    }
    std::vector<char> buffer(64 * 1024);
    for (const std::string& digest : digests) {
        const fs::path package = packageFor(digest);
        std::ifstream in(package, std::ios::binary);
        if (!in) throw IoError("Could not read " + package.string());
        std::error_code error;
        const auto size = fs::file_size(package, error);
        if (error) throw IoError("Could not read " + package.string() + ": " + error.message());
        std::unique_ptr<archive_entry, EntryFree> entry(libarchive().entry_new());
        libarchive().entry_set_pathname(entry.get(), ("packages/" + digest).c_str());
        libarchive().entry_set_filetype(entry.get(), AE_IFREG);
        libarchive().entry_set_perm(entry.get(), 0644);
        libarchive().entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        // No modification time: the writer then records 1980-01-01 00:00:00,
        // the earliest its date fields hold, so exports are reproducible.
        if (libarchive().write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            throw IoError(archiveError(a.get(), "Could not write " + temporary.string()));
        }
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0) break;
            if (libarchive().write_data(a.get(), buffer.data(), static_cast<std::size_t>(got)) < 0) {
                throw IoError(archiveError(a.get(), "Could not write " + temporary.string()));
            }
        }
        if (in.bad()) throw IoError("Could not read " + package.string());
        if (libarchive().write_finish_entry(a.get()) != ARCHIVE_OK) {
            throw IoError(archiveError(a.get(), "Could not write " + temporary.string()));
        }
    }
    if (libarchive().write_close(a.get()) != ARCHIVE_OK) {
        throw IoError(archiveError(a.get(), "Could not finish " + temporary.string()));
    }
    if (::fsync(fd) != 0) throw IoError("Could not write " + temporary.string() + ": " + errnoText(errno));
}

std::map<std::string, int> zipEntries(const fs::path& zip, const std::set<std::string>& digests) {
    std::map<std::string, int> counts;
    ZipReader a(zip);
    archive_entry* entry = nullptr;
    while (nextEntry(a.get(), &entry, zip)) {
        const std::string name = nameOf(entry);
        if (name.starts_with("packages/") && digests.count(name.substr(9)) > 0) ++counts[name.substr(9)];
        libarchive().read_data_skip(a.get());
    }
    return counts;
}

void copyImportedPackage(const fs::path& zip, const std::string& sha256, const fs::path& temporary) {
    ZipReader a(zip);
    archive_entry* entry = nullptr;
    const std::string wanted = "packages/" + sha256;
    bool found = false;
    while (nextEntry(a.get(), &entry, zip)) {
        if (nameOf(entry) == wanted) {
            found = true;
            break;
        }
    }
    if (!found) throw IoError("Archive entry is missing: " + wanted);
    // The decompressed data of an entry is not bounded by what the entry
    // declares: writing stops at the declared size, so a hostile entry costs
    // no more disk than an honest one of that size.
    if (libarchive().entry_size_is_set(entry) == 0) throw IoError("Archive entry declares no size: " + wanted);
    const la_int64_t declared = libarchive().entry_size(entry);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError("Could not create " + temporary.string() + ": " + errnoText(errno));
    FdCloser closer{fd};
    support::Sha256 digest;
    char buffer[kBlock];
    la_int64_t copied = 0;
    for (;;) {
        const la_ssize_t read = libarchive().read_data(a.get(), buffer, sizeof buffer);
        if (read < 0) throw IoError(archiveError(a.get(), "Could not read " + wanted));
        if (read == 0) break;
        if (read > declared - copied) {
            throw IoError("Archive entry " + wanted + " holds more than the " + std::to_string(declared) +
                          " bytes it declares");
        }
        copied += read;
        digest.update(buffer, static_cast<std::size_t>(read));
        writeAll(fd, buffer, static_cast<std::size_t>(read), temporary);
    }
    const std::string actual = digest.finishHex();
    if (actual != sha256) {
        throw IoError("Imported package SHA-256 mismatch: expected " + sha256 + ", got " + actual);
    }
}

}  // namespace vesk::infra::PackageArchive

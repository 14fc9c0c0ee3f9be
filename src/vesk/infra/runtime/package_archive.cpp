/*
 * Exports packages into one hand-written zip and imports them again through libarchive. Export
 * streams each package through zlib into ZipOutput, patches the CRC and sizes into the local
 * header once they are known, and keeps a CentralEntry per package; these become the central
 * directory and end records, which have to follow the last package. Import opens a ZipReader,
 * walks the entries with nextEntry, and either counts names or copies one entry while hashing it.
 * The calls share no state, and failures found here are thrown as IoError.
 */
#include "vesk/infra/runtime/package_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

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

// Closes its descriptor when the scope ends, by return or by throw. A copy would close the same
// number a second time, so keep one per descriptor.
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
    // A throw below leaves nothing open: members already built are destroyed even though the
    // destructor of ZipReader does not run.
    explicit ZipReader(const fs::path& zip) {
        file_.fd = ::open(zip.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file_.fd < 0) throw IoError("Could not open " + zip.string() + ": " + errnoText(errno));
        struct stat info {};
        // Asks the open descriptor rather than the path, so the answer holds for the very file
        // that is read afterwards.
        if (::fstat(file_.fd, &info) != 0) throw IoError("Could not read " + zip.string() + ": " + errnoText(errno));
        if (!S_ISREG(info.st_mode)) throw IoError("Artifact archive is not a regular file: " + zip.string());
        const int flags = ::fcntl(file_.fd, F_GETFL);
        if (flags < 0 || ::fcntl(file_.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            throw IoError("Could not read " + zip.string() + ": " + errnoText(errno));
        }
        archive_.reset(libarchive().read_new());
        if (!archive_) throw IoError("Could not create a zip reader");
        // Registers only the reader that seeks to the central directory, so a file without a
        // readable one fails instead of being scanned as a stream.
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
    // The entry belongs to the reader and changes with the next call, so callers take what they
    // need from it before moving on.
    const int status = libarchive().read_next_header(a, entry);
    if (status == ARCHIVE_EOF) return false;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw IoError(archiveError(a, "Could not read " + zip.string()));
    return true;
}

std::string nameOf(archive_entry* entry) {
    const char* name = libarchive().entry_pathname(entry);
    return name == nullptr ? std::string() : std::string(name);
}

// One write may take only part of the data: of 8192 bytes with 5000 written, the remaining 3192
// are offered next. After EINTR nothing was taken, so the same bytes are tried again.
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

// The zip structures the export writes itself: the usual writers add an
// extended time-stamp field to every entry, which the archive format of the
// artifact store has none of.
constexpr std::uint64_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kCentralSignature = 0x02014b50;
constexpr std::uint64_t kEndSignature = 0x06054b50;
constexpr std::uint64_t kZip64EndSignature = 0x06064b50;
constexpr std::uint64_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t kZip64ExtraId = 0x0001;
constexpr std::uint64_t kVersionDeflate = 20;
constexpr std::uint64_t kVersionZip64 = 45;
constexpr std::uint64_t kMadeByUnix = 3 << 8;
constexpr std::uint64_t kMethodDeflate = 8;
constexpr std::uint64_t kDosTime = 0;        // 00:00:00
constexpr std::uint64_t kDosDate = 0x0021;   // 1980-01-01, the earliest the field holds
// In a 32-bit size or offset this means that the real number is in the zip64 extra field. A real
// 0xFFFFFFFF could not be told from it, which is why the default largestPlainField is one less.
constexpr std::uint64_t kMarker32 = 0xFFFFFFFF;
constexpr std::uint64_t kRegularFileMode = 0100644;

// Appends the low `bytes` bytes, lowest first: 0x04034b50 in 4 bytes becomes 50 4B 03 04. Higher
// bits are dropped without an error, so the caller must know that the value fits or pass a marker.
void putLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// What the central directory repeats about an entry. `size` counts bytes before compression;
// `offset` is where the local header starts.
struct CentralEntry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t offset = 0;
};

// Buffered writes to the new archive, counting its position; a header is
// completed in place once its entry's data is written.
class ZipOutput {
public:
    // The path is held by reference and must outlive this object. Destruction does not flush, so
    // the owner calls flush() before relying on the file's contents.
    ZipOutput(int fd, const fs::path& path) : fd_(fd), path_(path) { buffer_.reserve(kCapacity); }

    void write(const void* data, std::size_t size) {
        const char* bytes = static_cast<const char*>(data);
        // Keeps the bytes in order: with 250000 held, a block of 65536 would pass the capacity of
        // 262144, so the buffer goes out first. For the same reason the buffer is empty whenever a
        // block is written directly.
        if (buffer_.size() + size > kCapacity) flush();
        if (size >= kCapacity) {
            writeAll(fd_, bytes, size, path_);
        } else {
            buffer_.append(bytes, size);
        }
        position_ += size;
    }

    void writeAt(std::uint64_t offset, const std::string& bytes) {
        // The header to patch may still be buffered, and flushing it later would put the
        // placeholders back over the patch. pwrite leaves the descriptor's offset alone, so
        // appending goes on at the end and position_ stays right.
        flush();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (written < 0) {
                if (errno == EINTR) continue;
                throw IoError("Could not write " + path_.string() + ": " + errnoText(errno));
            }
            done += static_cast<std::size_t>(written);
        }
    }

    void flush() {
        writeAll(fd_, buffer_.data(), buffer_.size(), path_);
        buffer_.clear();
    }

    std::uint64_t position() const { return position_; }

private:
    static constexpr std::size_t kCapacity = 256 * 1024;
    int fd_;
    const fs::path& path_;
    std::string buffer_;
    std::uint64_t position_ = 0;
};

}  // namespace

void writePackageArchive(const fs::path& temporary, const std::set<std::string>& digests,
                         const std::function<fs::path(const std::string& digest)>& packageFor,
                         std::uint64_t largestPlainField) {
    // O_EXCL refuses an existing file. A throw further down leaves the partly written one in
    // place.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError("Could not create " + temporary.string() + ": " + errnoText(errno));
    FdCloser closer{fd};
    ZipOutput out(fd, temporary);
    std::vector<CentralEntry> central;
    std::vector<unsigned char> input(64 * 1024);
    std::vector<unsigned char> deflated(64 * 1024);
    for (const std::string& digest : digests) {
        const fs::path package = packageFor(digest);
        const int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw IoError("Could not read " + package.string() + ": " + errnoText(errno));
        FdCloser inCloser{in};
        struct stat info {};
        if (::fstat(in, &info) != 0) throw IoError("Could not read " + package.string() + ": " + errnoText(errno));

        CentralEntry entry;
        entry.name = "packages/" + digest;
        entry.offset = out.position();
        // Deflate may grow incompressible data a little: a package near the
        // limit reserves the large size fields in its local header.
        const bool largeLocal =
            static_cast<std::uint64_t>(info.st_size) > largestPlainField - largestPlainField / 16;
        // With the default limit the large form starts above 4026531839 bytes. The choice is made
        // now because the header's length must be fixed before the compressed size is known.
        std::string header;
        putLe(header, kLocalSignature, 4);
        putLe(header, largeLocal ? kVersionZip64 : kVersionDeflate, 2);
        putLe(header, 0, 2);  // flags: sizes and CRC are filled in below, not after the data
        putLe(header, kMethodDeflate, 2);
        putLe(header, kDosTime, 2);
        putLe(header, kDosDate, 2);
        putLe(header, 0, 4);  // CRC-32, filled in below
        putLe(header, largeLocal ? kMarker32 : 0, 4);
        putLe(header, largeLocal ? kMarker32 : 0, 4);
        putLe(header, entry.name.size(), 2);
        // The zip64 field takes 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes, of
        // which the length counts only the last 16.
        putLe(header, largeLocal ? 20 : 0, 2);
        header += entry.name;
        if (largeLocal) {
            putLe(header, kZip64ExtraId, 2);
            putLe(header, 16, 2);
            putLe(header, 0, 8);
            putLe(header, 0, 8);
        }
        out.write(header.data(), header.size());

        z_stream z{};
        // The negative window size asks zlib for bare deflate data, without the header and
        // checksum of its own format, as zip entries require.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw IoError("Could not start compressing " + package.string());
        }
        struct DeflateEnd {
            z_stream* z;
            ~DeflateEnd() { deflateEnd(z); }
        } ender{&z};
        unsigned long crc = crc32(0L, Z_NULL, 0);
        int status = Z_OK;
        // A read of zero bytes marks the end of the package; that turn passes Z_FINISH, which
        // brings deflate to Z_STREAM_END and ends the loop. An empty package takes only this turn.
        while (status != Z_STREAM_END) {
            const ssize_t got = ::read(in, input.data(), input.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                throw IoError("Could not read " + package.string() + ": " + errnoText(errno));
            }
            crc = crc32(crc, input.data(), static_cast<uInt>(got));
            entry.size += static_cast<std::uint64_t>(got);
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(got);
            const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
            // A full output buffer may mean that more is waiting, so deflate runs again until it
            // leaves room. Only then is all input used up and its buffer free for the next read.
            do {
                z.next_out = deflated.data();
                z.avail_out = static_cast<uInt>(deflated.size());
                status = deflate(&z, flush);
                if (status == Z_STREAM_ERROR) throw IoError("Could not compress " + package.string());
                const std::size_t produced = deflated.size() - z.avail_out;
                out.write(deflated.data(), produced);
                entry.compressedSize += produced;
            } while (z.avail_out == 0);
        }
        entry.crc = static_cast<std::uint32_t>(crc);
        const bool fits = entry.size <= largestPlainField && entry.compressedSize <= largestPlainField;
        // A plain header has no room for 8-byte sizes, so the export stops. A package that ends up
        // small under a large header is accepted.
        if (!fits && !largeLocal) throw IoError("Package changed before export: " + digest);
        std::string sizes;
        putLe(sizes, entry.crc, 4);
        if (!largeLocal) {
            putLe(sizes, entry.compressedSize, 4);
            putLe(sizes, entry.size, 4);
        }
        // The CRC stands at 14, after the signature and five 2-byte fields, with the compressed
        // size at 18 and the size at 22. In the large form only the CRC is patched here; the
        // markers stay.
        out.writeAt(entry.offset + 14, sizes);
        if (largeLocal) {
            std::string large;
            // Here the uncompressed size comes first, the reverse of the 32-bit fields. The field
            // follows 30 fixed bytes and the name, and 4 more pass its id and length: a
            // 73-character name puts the sizes at 107.
            putLe(large, entry.size, 8);
            putLe(large, entry.compressedSize, 8);
            out.writeAt(entry.offset + 30 + entry.name.size() + 4, large);
        }
        central.push_back(std::move(entry));
    }

    const std::uint64_t centralOffset = out.position();
    for (const CentralEntry& entry : central) {
        const bool largeSize = entry.size > largestPlainField;
        const bool largeCompressed = entry.compressedSize > largestPlainField;
        const bool largeOffset = entry.offset > largestPlainField;
        std::string extra;
        // Only values over the limit go into the extra field, in this fixed order; the markers
        // tell a reader which are present. An entry of 10 bytes at offset 5000000000 stores just
        // the offset, 12 bytes of extra in all.
        if (largeSize || largeCompressed || largeOffset) {
            std::string fields;
            if (largeSize) putLe(fields, entry.size, 8);
            if (largeCompressed) putLe(fields, entry.compressedSize, 8);
            if (largeOffset) putLe(fields, entry.offset, 8);
            putLe(extra, kZip64ExtraId, 2);
            putLe(extra, fields.size(), 2);
            extra += fields;
        }
        const std::uint64_t version = extra.empty() ? kVersionDeflate : kVersionZip64;
        std::string record;
        putLe(record, kCentralSignature, 4);
        putLe(record, kMadeByUnix | version, 2);
        putLe(record, version, 2);
        putLe(record, 0, 2);
        putLe(record, kMethodDeflate, 2);
        putLe(record, kDosTime, 2);
        putLe(record, kDosDate, 2);
        putLe(record, entry.crc, 4);
        putLe(record, largeCompressed ? kMarker32 : entry.compressedSize, 4);
        putLe(record, largeSize ? kMarker32 : entry.size, 4);
        putLe(record, entry.name.size(), 2);
        putLe(record, extra.size(), 2);
        putLe(record, 0, 2);  // comment
        putLe(record, 0, 2);  // disk
        putLe(record, 0, 2);  // internal attributes
        // The Unix mode fills the upper 16 bits: 0100644 is 0x81A4, giving 0x81A40000. Being
        // fixed, it keeps the package file's own mode out of the archive.
        putLe(record, kRegularFileMode << 16, 4);
        putLe(record, largeOffset ? kMarker32 : entry.offset, 4);
        record += entry.name;
        record += extra;
        out.write(record.data(), record.size());
    }
    const std::uint64_t centralSize = out.position() - centralOffset;
    const std::uint64_t count = central.size();
    // 0xFFFF is itself the marker for the counts, so 65535 packages already need the large record.
    // One value over its limit turns the counts, size and offset below all into markers.
    const bool largeEnd = count >= 0xFFFF || centralOffset > largestPlainField || centralSize > largestPlainField;
    std::string end;
    if (largeEnd) {
        const std::uint64_t zip64End = out.position();
        putLe(end, kZip64EndSignature, 4);
        putLe(end, 44, 8);  // the size of the rest of this record
        putLe(end, kMadeByUnix | kVersionZip64, 2);
        putLe(end, kVersionZip64, 2);
        putLe(end, 0, 4);
        putLe(end, 0, 4);
        putLe(end, count, 8);
        putLe(end, count, 8);
        putLe(end, centralSize, 8);
        putLe(end, centralOffset, 8);
        putLe(end, kZip64LocatorSignature, 4);
        putLe(end, 0, 4);
        // A reader finds the end record at the file's tail, this locator just before it, and
        // through this offset the zip64 record.
        putLe(end, zip64End, 8);
        putLe(end, 1, 4);
    }
    putLe(end, kEndSignature, 4);
    putLe(end, 0, 2);
    putLe(end, 0, 2);
    putLe(end, largeEnd ? 0xFFFF : count, 2);
    putLe(end, largeEnd ? 0xFFFF : count, 2);
    putLe(end, largeEnd ? kMarker32 : centralSize, 4);
    putLe(end, largeEnd ? kMarker32 : centralOffset, 4);
    putLe(end, 0, 2);  // comment
    out.write(end.data(), end.size());
    // fsync covers only what the system already has, so the buffered rest must be handed over
    // first.
    out.flush();
    if (::fsync(fd) != 0) throw IoError("Could not write " + temporary.string() + ": " + errnoText(errno));
}

std::map<std::string, int> zipEntries(const fs::path& zip, const std::set<std::string>& digests) {
    std::map<std::string, int> counts;
    ZipReader a(zip);
    archive_entry* entry = nullptr;
    while (nextEntry(a.get(), &entry, zip)) {
        const std::string name = nameOf(entry);
        // The prefix has 9 characters, so substr(9) is the digest. A repeated name counts up to 2
        // or more; a digest without an entry is absent from the map, not zero.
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
        // The first entry of this name wins, and stopping here leaves the reader at its data.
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
        // With 10000 bytes declared and 8192 copied, 1808 are left, so a block of 1809 is refused
        // before it is hashed or written. An entry that ends early passes here and is left to the
        // digest check.
        if (read > declared - copied) {
            throw IoError("Archive entry " + wanted + " holds more than the " + std::to_string(declared) +
                          " bytes it declares");
        }
        copied += read;
        digest.update(buffer, static_cast<std::size_t>(read));
        writeAll(fd, buffer, static_cast<std::size_t>(read), temporary);
    }
    const std::string actual = digest.finishHex();
    // The bytes are already in `temporary`, so they count as the package only once the function
    // returns. The comparison is by text, so `sha256` must use the letter case of finishHex.
    if (actual != sha256) {
        throw IoError("Imported package SHA-256 mismatch: expected " + sha256 + ", got " + actual);
    }
}

}  // namespace vesk::infra::PackageArchive

// POSIX forms of the host's file-system calls.
#ifndef _WIN32

#include "vesk/support/host_file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "vesk/support/errors.hpp"

namespace vesk::support::HostFileSystem {
namespace {

// The reason names the file, as the platform's own path exceptions do.
[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw IoError(path.string() + ": " + std::generic_category().message(error));
}

// Devices, sockets and pipes match no test and keep the default kind OTHER. SYMBOLIC_LINK can come
// only from a call that did not follow links, since a followed link reports its target.
Attributes fromStat(const struct stat& st) {
    Attributes attributes;
    if (S_ISDIR(st.st_mode)) attributes.kind = Attributes::Kind::DIRECTORY;
    else if (S_ISREG(st.st_mode)) attributes.kind = Attributes::Kind::REGULAR;
    else if (S_ISLNK(st.st_mode)) attributes.kind = Attributes::Kind::SYMBOLIC_LINK;
    attributes.sizeBytes = static_cast<std::int64_t>(st.st_size);
    attributes.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    attributes.modifiedNanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return attributes;
}

}  // namespace

Attributes readAttributes(const std::filesystem::path& path, bool followLinks) {
    struct stat st {};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) fail(path, errno);
    return fromStat(st);
}

Folder::Folder(const std::filesystem::path& path) : path_(path), dir_(::opendir(path.c_str())) {
    if (dir_ == nullptr) fail(path_, errno);
}

// A failed open throws from the constructor, and then no destructor runs, so dir_ is never null
// here.
Folder::~Folder() { ::closedir(static_cast<DIR*>(dir_)); }

// Reads the stream to its end without rewinding it, so one Folder is meant to be listed once.
std::vector<Folder::Listed> Folder::list() {
    std::vector<Listed> entries;
    while (true) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(static_cast<DIR*>(dir_));
        if (entry == nullptr) {
            if (errno != 0) fail(path_, errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The name is copied because a later readdir may overwrite the entry. A link to a folder,
        // or a file system that reports no type, gives folder = false, so false does not prove
        // that the entry is no folder.
        entries.push_back({std::string(name), entry->d_type == DT_DIR});
    }
    return entries;
}

Attributes Folder::attributesOf(const std::string& name, bool followLinks) const {
    struct stat st {};
    // Uses only the folder's descriptor and leaves the listing position alone. The full path is
    // put together just for the error message.
    if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        fail(path_ / name, errno);
    }
    return fromStat(st);
}

bool isReadable(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) == 0; }

bool ownedByAnotherUser(const std::filesystem::path& path) {
    struct stat info {};
    // An owner that cannot be read, as for a missing file, counts as not foreign. Links are
    // followed, so the target's owner decides.
    if (::stat(path.c_str(), &info) != 0) return false;
    return info.st_uid != ::geteuid();
}

InputFile::InputFile(const std::filesystem::path& path)
    // Non-blocking, so that a file swapped for a pipe after the walk cannot stall the scan.
    : path_(path), descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (descriptor_ < 0) fail(path_, errno);
}

InputFile::~InputFile() { ::close(descriptor_); }

// A single read may return less than asked before the end of the file, so the loop goes on until
// the buffer is full or read returns 0. A result below size therefore means the end was reached.
std::size_t InputFile::readFully(char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::read(descriptor_, buffer + filled, size - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path_, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

void InputFile::readRest(std::string& out, std::size_t limit) {
    // Appending from a block keeps the string within the capacity the caller
    // reserved; growing it block by block would leave up to twice the text.
    std::array<char, 65536> block;
    while (out.size() < limit) {
        // The limit counts what out already holds. With an empty out and a limit of 100,000, the
        // rounds ask for 65,536 and then 34,464 bytes.
        const std::size_t n = readFully(block.data(), std::min(block.size(), limit - out.size()));
        if (n == 0) break;
        out.append(block.data(), n);
    }
}

}  // namespace vesk::support::HostFileSystem

#endif  // !_WIN32

#include "vesk/infra/locking/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk/support/errors.hpp"

namespace vesk::infra {

namespace {

support::IoError ioError(const std::string& what, const std::filesystem::path& path, int error) {
    return support::IoError(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path) : path_(path) {
    do {
        // Never through a link: whatever it points at would be truncated and
        // overwritten with the owner record. Private, as every workspace file.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw ioError("cannot open", path_, errno);
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LockFile::tryLockByte(std::int64_t offset) {
#ifdef F_OFD_SETLK
    // Open-file-description locks: unlike classic POSIX record locks they are
    // not dropped when the process closes some other descriptor of this file.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(offset);
    request.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd_, F_OFD_SETLK, &request);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        locked_ = true;
        return true;
    }
    if (errno == EAGAIN || errno == EACCES) return false;
    throw ioError("cannot lock", path_, errno);
#else
    // flock() also belongs to the open file; it covers the whole file, which is
    // advisory and so still leaves the owner record readable.
    (void)offset;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        locked_ = true;
        return true;
    }
    if (errno == EWOULDBLOCK) return false;
    throw ioError("cannot lock", path_, errno);
#endif
}

std::string LockFile::readPrefix(std::size_t maxBytes) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw ioError("cannot stat", path_, errno);
    std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    if (size > maxBytes) size = maxBytes;
    std::string buffer(size, '\0');
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::pread(fd_, buffer.data() + filled, size - filled, static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ioError("cannot read", path_, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    buffer.resize(filled);
    return buffer;
}

void LockFile::replaceContent(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) throw ioError("cannot truncate", path_, errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ioError("cannot write", path_, errno);
        }
        written += static_cast<std::size_t>(n);
    }
}

void LockFile::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    locked_ = false;
    // On Linux the descriptor is released even when close reports an error, so
    // it must never be retried.
    if (::close(fd) != 0 && errno != EINTR) throw ioError("cannot close", path_, errno);
}

}  // namespace vesk::infra

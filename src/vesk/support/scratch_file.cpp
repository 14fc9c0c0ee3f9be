#include "vesk/support/scratch_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vesk/support/errors.hpp"

namespace vesk::support {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw IoError(what + ": " + std::generic_category().message(error));
}

// A file with a fresh name, unlinked before anyone else can rely on the name;
// mkostemp creates it for the owner only (0600).
int createNamedUnlinked(const std::filesystem::path& folder) {
    std::string pattern = (folder / ".vesk-scratch-XXXXXX").string();
    const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) fail("Could not create a scratch file in " + folder.string(), errno);
    if (::unlink(pattern.c_str()) != 0) {
        const int error = errno;
        ::close(descriptor);
        fail("Could not unlink scratch file " + pattern, error);
    }
    return descriptor;
}

int createAnonymous(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
    const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) return descriptor;
    // Older kernels and some file systems refuse unnamed files; a missing or
    // unwritable folder fails below with the error that explains it.
#endif
    return createNamedUnlinked(folder);
}

}  // namespace

ScratchFile::ScratchFile(const std::filesystem::path& folder, Creation creation)
    : descriptor_(creation == Creation::ANONYMOUS ? createAnonymous(folder) : createNamedUnlinked(folder)) {}

ScratchFile::~ScratchFile() { ::close(descriptor_); }

std::uint64_t ScratchFile::append(std::string_view bytes) {
    const std::uint64_t start = size_.load(std::memory_order_relaxed);
    std::size_t written = 0;
    while (written < bytes.size()) {
        // pwrite at our own end keeps appends independent of the file position.
        const ssize_t n = ::pwrite(descriptor_, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(start + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Could not write to a scratch file", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    size_.store(start + bytes.size(), std::memory_order_release);
    return start;
}

std::string ScratchFile::read(std::uint64_t offset, std::size_t length) const {
    if (offset > size() || length > size() - offset) {
        throw IoError("Scratch file read beyond its end: " + std::to_string(length) + " bytes at " +
                      std::to_string(offset));
    }
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t n =
            ::pread(descriptor_, bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Could not read a scratch file", errno);
        }
        if (n == 0) throw IoError("Scratch file ended early at " + std::to_string(offset + filled));
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace vesk::support

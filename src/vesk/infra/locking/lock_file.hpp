// LockFile: the open workspace lock file with an exclusive, never-waited-for
// operating-system lock on one byte. Everything that differs between operating
// systems about the write lock lives here. One owner at a time; not
// thread-safe on its own (FileWriteLock serialises its use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::infra {

class LockFile {
public:
    // Opens for reading and writing, creating the file; the descriptor is
    // close-on-exec so no child process ever inherits the lock. Throws
    // support::IoError.
    explicit LockFile(const std::filesystem::path& path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Tries once, without waiting, to lock the byte at `offset` exclusively.
    // False when another holder has it; throws support::IoError on any other
    // failure. The lock belongs to this open file, so closing any other
    // descriptor of the same file does not drop it.
    bool tryLockByte(std::int64_t offset);

    // Whether this object still holds the operating-system lock.
    bool lockValid() const { return locked_ && fd_ >= 0; }

    // Up to `maxBytes` from offset 0. Throws support::IoError.
    std::string readPrefix(std::size_t maxBytes) const;

    // Truncates to 0 and writes `bytes` from offset 0. Throws support::IoError.
    void replaceContent(std::string_view bytes);

    // Closes the file, which releases the lock; the descriptor is gone even
    // when this throws support::IoError. Closing again does nothing.
    void close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace vesk::infra

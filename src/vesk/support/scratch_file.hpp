// ScratchFile: an anonymous temporary file for bytes a process sets aside
// while it works. It has no name in its folder (or loses it at once), only the
// owner can read it, child processes do not inherit it, and it is gone when the
// object is destroyed or the process dies. One thread appends at a time; reads
// of bytes already appended may run on any number of threads at once, also
// while another thread appends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::support {

class ScratchFile {
public:
    enum class Creation {
        ANONYMOUS,       // an unnamed file where the file system supports it, else as below
        NAMED_UNLINKED,  // a file with a fresh name, removed right after it is opened
    };

    // Creates the file in `folder`; throws IoError when that is not possible.
    explicit ScratchFile(const std::filesystem::path& folder, Creation creation = Creation::ANONYMOUS);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Writes `bytes` after everything appended so far and returns where they
    // start. Throws IoError (a full disk, say); the file then holds at most a
    // part of the bytes beyond its size, which later appends overwrite.
    std::uint64_t append(std::string_view bytes);
    // The `length` bytes at `offset`; throws IoError when they are not all there.
    std::string read(std::uint64_t offset, std::size_t length) const;
    // The number of bytes appended.
    std::uint64_t size() const { return size_.load(std::memory_order_acquire); }

private:
    int descriptor_;
    std::atomic<std::uint64_t> size_{0};
};

}  // namespace vesk::support

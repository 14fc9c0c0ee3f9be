// The host's file-system calls that std::filesystem does not give cheaply:
// attributes with or without following links, folder listings with the
// attributes resolved from the open folder, the readability and ownership
// tests, sequential reads. Failures are support::IoError naming the file and
// the reason. The POSIX forms are in host_file_system_posix.cpp; Windows has
// only the readability and ownership tests so far (the scanner is not built
// there). Stateless functions and one-owner handles: safe on every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::support::HostFileSystem {

struct Attributes {
    enum class Kind { DIRECTORY, REGULAR, SYMBOLIC_LINK, OTHER };
    Kind kind = Kind::OTHER;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanos = 0;  // 0 to 999,999,999
};

Attributes readAttributes(const std::filesystem::path& path, bool followLinks);

// An open folder whose entries are listed. Closed when the object goes, so a
// walk that lists a folder before it goes deeper holds one folder open at a time.
class Folder {
public:
    explicit Folder(const std::filesystem::path& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    struct Listed {
        std::string name;
        // True when the listing itself says the entry is a folder, which a
        // walk may act on before it reads the entry's attributes.
        bool folder = false;
    };

    // The entries ("." and ".." left out), in listing order.
    std::vector<Listed> list();

    // readAttributes(path / name, followLinks), resolved from the open folder
    // instead of from the root: a walk meets it once per file. Safe to call
    // from several threads at once.
    Attributes attributesOf(const std::string& name, bool followLinks) const;

private:
    std::filesystem::path path_;
    void* dir_;  // the platform's folder stream
};

// The host's readability test for the calling process (links followed).
bool isReadable(const std::filesystem::path& path);

// True only when the owner is known and is not the effective user. Windows
// has no owner id to compare, so nothing counts as foreign there.
bool ownedByAnotherUser(const std::filesystem::path& path);

// A file opened for reading from its start; closed when the object goes.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Fills up to `size` bytes, fewer only at the end of the file.
    std::size_t readFully(char* buffer, std::size_t size);
    // Appends everything up to the end of the file, or until `out` holds `limit` bytes.
    void readRest(std::string& out, std::size_t limit = std::string::npos);

private:
    std::filesystem::path path_;
    int descriptor_;
};

}  // namespace vesk::support::HostFileSystem

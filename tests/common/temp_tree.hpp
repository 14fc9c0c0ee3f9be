// A fresh temporary folder per test, removed with everything in it when the
// object goes away, with helpers for files, links and modification times.
// The folder is readable by others (runUnprivileged's user) and is removed
// even where a test took permissions away. Each object belongs to one test.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vesk::testing {

// Every helper joins its argument to the root, so tests name files by relative path; an absolute
// argument would replace the root in that join. The write, folder and link helpers create the
// folders they need, so they can be called in any order, while the time helpers need an existing
// entry and throw without one. The object cannot be copied, because two owners would both remove
// the same folder.
class TempTree {
public:
    TempTree() {
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and the same string
        // then holds the real name.
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // mkdtemp creates the folder with mode 0700, which would keep other ordinary users out.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
    }
    ~TempTree() {
        std::error_code ignored;
        // The body runs before the iterator steps into an entry, so a folder without permissions
        // is opened up before it has to be listed.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ignored)) {
            // With nofollow a link's target, which may lie outside the tree, keeps its
            // permissions.
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                         ignored);
        }
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return root_ / relative; }

    std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const {
        const std::filesystem::path file = root_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + file.string());
        return file;
    }
    std::filesystem::path folder(const std::filesystem::path& relative) const {
        std::filesystem::create_directories(root_ / relative);
        return root_ / relative;
    }
    // The target is stored as given: a relative one resolves from the link's own folder, and it
    // need not exist.
    void link(const std::filesystem::path& target, const std::filesystem::path& relative) const {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
    }
    void setModified(const std::filesystem::path& relative, std::int64_t seconds, std::int64_t nanos) const {
        // The first entry is the access time, the second the modification time.
        const timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanos)},
                                   {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
        if (::utimensat(AT_FDCWD, (root_ / relative).c_str(), times, 0) != 0) {
            throw std::runtime_error("utimensat failed");
        }
    }
    std::int64_t modifiedNanos(const std::filesystem::path& relative) const {
        struct stat st {};
        if (::stat((root_ / relative).c_str(), &st) != 0) throw std::runtime_error("stat failed");
        // For example, 2 seconds and 5 nanoseconds give 2000000005.
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

private:
    std::filesystem::path root_;
};

}  // namespace vesk::testing

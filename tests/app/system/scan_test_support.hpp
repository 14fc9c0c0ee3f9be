// Fixture trees for the scanner tests: a fresh temporary folder per test with
// helpers for files, links and modification times, and a way to run a check
// as an unprivileged user so that file permissions bite even under root.
// Each object belongs to one test.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace vesk::scantest {

class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-scan-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // Readable by the unprivileged user of runUnprivileged.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
    }
    ~TempTree() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ignored)) {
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
    void link(const std::filesystem::path& target, const std::filesystem::path& relative) const {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
    }
    void setModified(const std::filesystem::path& relative, std::int64_t seconds, std::int64_t nanos) const {
        const timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanos)},
                                   {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
        if (::utimensat(AT_FDCWD, (root_ / relative).c_str(), times, 0) != 0) {
            throw std::runtime_error("utimensat failed");
        }
    }
    std::int64_t modifiedNanos(const std::filesystem::path& relative) const {
        struct stat st {};
        if (::stat((root_ / relative).c_str(), &st) != 0) throw std::runtime_error("stat failed");
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

private:
    std::filesystem::path root_;
};

// Runs `body` where permissions are enforced: in this process for an
// ordinary user, in a child switched to "nobody" when running as root. The
// result is the text `body` returned ("exception: " + message when it threw).
inline std::string runUnprivileged(const std::function<std::string()>& body) {
    const auto guarded = [&body]() -> std::string {
        try {
            return body();
        } catch (const std::exception& failure) {
            return std::string("exception: ") + failure.what();
        }
    };
    if (::geteuid() != 0) return guarded();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        std::string text;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            text = "exception: cannot switch user";
        } else {
            text = guarded();
        }
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

}  // namespace vesk::scantest

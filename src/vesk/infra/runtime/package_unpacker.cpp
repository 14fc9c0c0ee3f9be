/*
 * Unpacks a zip, tar.gz or tar.xz package below a root directory, and holds the helpers for
 * placing, marking and deleting unpacked files. extractArchive walks the entries once: each name
 * is cleaned and stripped, files and directories are made at once, and links and directory modes
 * are put off. Links follow when the reader is closed, so no file is written through a link from
 * the same archive; directory modes come last, since a read-only directory would refuse new
 * contents. Path checks compare components in isInside, and links are checked again on the real
 * file system.
 */
#include "vesk/infra/runtime/package_unpacker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "vesk/infra/runtime/archive_library.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace fs = std::filesystem;

namespace vesk::infra::PackageUnpacker {
namespace {

const ArchiveLibrary& libarchive() { return ArchiveLibrary::get(); }

using support::IoError;

enum class ArchiveEntryKind { FILE, DIRECTORY, SYMBOLIC_LINK };

// A mode of 0 stands for no recorded mode, and applyMode then leaves the path as it is.
struct FileMode {
    fs::path path;
    std::uint32_t mode;
};

// `path` is the link's full place under the root. An absent target means the archive gave none,
// which safeLinkTarget refuses.
struct SymbolicLink {
    fs::path path;
    std::optional<std::string> target;
};

// Normalising keeps a final separator as an empty last component, which would upset the comparison
// in isInside. "/a/b/" becomes "/a/b"; "/" has no parent to fall back to and stays.
fs::path withoutTrailingSeparator(fs::path path) {
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

bool hasDrivePrefix(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Makes a backslash count as a separator, so that "..\x" splits into ".." and "x" and meets the
// same checks as "../x".
std::string forwardSlashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void throwIo(const std::string& what, const std::error_code& error) {
    throw IoError(what + ": " + error.message());
}

struct ArchiveCloser {
    void operator()(archive* a) const { libarchive().read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archiveError(archive* a, const std::string& fallback) {
    const char* text = libarchive().error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : fallback;
}

ArchivePtr openArchive(const std::string& format, const fs::path& package) {
    ArchivePtr a(libarchive().read_new());
    if (!a) throw IoError("Could not create an archive reader");
    // Only the named format and filter are registered, so a package of another kind fails instead
    // of being detected and unpacked.
    if (format == "zip") {
        libarchive().read_support_format_zip_seekable(a.get());
    } else if (format == "tar.gz") {
        libarchive().read_support_filter_gzip(a.get());
        libarchive().read_support_format_tar(a.get());
    } else if (format == "tar.xz") {
        libarchive().read_support_filter_xz(a.get());
        libarchive().read_support_format_tar(a.get());
    } else {
        throw IoError("Unsupported artifact format: " + format);
    }
    if (libarchive().read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
        throw IoError(archiveError(a.get(), "Could not open package " + package.string()));
    }
    return a;
}

std::string entryName(archive_entry* entry) {
    // The UTF-8 form can be missing when the stored name does not convert; the raw bytes are used
    // then.
    const char* name = libarchive().entry_pathname_utf8(entry);
    if (name == nullptr) name = libarchive().entry_pathname(entry);
    return name == nullptr ? std::string() : std::string(name);
}

// Tells a missing name, which strippedArchivePath refuses, from an empty one, which it skips;
// entryName gives an empty string for both. The view points into `name`, which must outlive it.
std::optional<std::string_view> optionalName(archive_entry* entry, const std::string& name) {
    if (libarchive().entry_pathname(entry) == nullptr && libarchive().entry_pathname_utf8(entry) == nullptr) return std::nullopt;
    return std::string_view(name);
}

ArchiveEntryKind archiveEntryKind(archive_entry* entry, const std::string& name, bool zip) {
    const mode_t type = libarchive().entry_filetype(entry);
    const bool slashName = !name.empty() && name.back() == '/';
    if (zip) {
        // Links recorded in a zip's attributes go through the same safe-link rules as tar links.
        if (type == AE_IFLNK) return ArchiveEntryKind::SYMBOLIC_LINK;
        return slashName || type == AE_IFDIR ? ArchiveEntryKind::DIRECTORY : ArchiveEntryKind::FILE;
    }
    // In a tar the directory test comes first, so a trailing slash outranks the recorded type,
    // while in a zip a link outranks the slash.
    if (type == AE_IFDIR || slashName) return ArchiveEntryKind::DIRECTORY;
    if (type == AE_IFLNK) return ArchiveEntryKind::SYMBOLIC_LINK;
    // Hard links and sparse maps are properties beside the type, so the type alone would not
    // reveal them. Whatever is not a plain regular file ends the extraction instead of being
    // skipped.
    const bool unsupported = libarchive().entry_hardlink(entry) != nullptr || libarchive().entry_sparse_count(entry) > 0 ||
                             type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK;
    if (!unsupported && type == AE_IFREG) return ArchiveEntryKind::FILE;
    throw IoError("Archive contains an unsupported entry: " + name);
}

void createParents(const fs::path& target) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) throwIo("Could not create directory " + target.parent_path().string(), error);
}

void writeEntryData(archive* a, const fs::path& target, const std::string& name) {
    // An archive need not list a directory before the files in it.
    createParents(target);
    // O_EXCL: a second entry of the same name fails instead of overwriting the first.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError("Could not create " + target.string() + ": " + errnoText(errno));
    char buffer[8192];
    try {
        for (;;) {
            const la_ssize_t read = libarchive().read_data(a, buffer, sizeof buffer);
            if (read < 0) throw IoError(archiveError(a, "Archive entry cannot be read: " + name));
            if (read == 0) break;
            const char* p = buffer;
            la_ssize_t left = read;
            while (left > 0) {
                const ssize_t written = ::write(fd, p, static_cast<std::size_t>(left));
                if (written < 0) {
                    if (errno == EINTR) continue;
                    throw IoError("Could not write " + target.string() + ": " + errnoText(errno));
                }
                p += written;
                left -= written;
            }
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Some file systems report a failed write only at close, so its result counts here. After an
    // earlier error that first error is the one passed on.
    if (::close(fd) != 0) throw IoError("Could not write " + target.string() + ": " + errnoText(errno));
}

fs::path safeLinkTarget(const fs::path& root, const SymbolicLink& link) {
    if (!link.target || support::isBlank(*link.target) || link.target->find('\0') != std::string::npos) {
        throw IoError("Archive contains an empty symbolic link: " + link.path.string());
    }
    const std::string text = forwardSlashes(*link.target);
    if (text.starts_with("/") || hasDrivePrefix(text)) throw IoError("Archive symbolic link is absolute: " + text);
    // Folds the ".." parts by text alone. For root /r and link /r/a/l, "../b" gives /r/b and
    // passes, while "../../b" gives /b and is refused. The target need not exist yet.
    const fs::path resolved = (link.path.parent_path() / text).lexically_normal();
    if (!isInside(root, resolved)) throw IoError("Archive symbolic link escapes its target directory: " + text);
    return resolved;
}

void materializeSymbolicLink(const fs::path& root, const fs::path& linkPath, const fs::path& resolved,
                             const std::string& cause) {
    std::error_code error;
    std::error_code rootError;
    // Both paths are made real before they are compared, so links on the way to the target are
    // followed. Only a regular file can stand in for a link; a directory target fails.
    const fs::path real = fs::canonical(resolved, error);
    const fs::path realRoot = fs::canonical(root, rootError);
    if (error || rootError || !isInside(realRoot, real) || !fs::is_regular_file(real, error)) {
        throw IoError("Archive symbolic link target is unavailable: " + resolved.string() + " (" + cause + ")");
    }
    fs::copy_file(real, linkPath, fs::copy_options::none, error);
    if (error) throwIo("Could not copy " + real.string(), error);
}

void createSafeSymbolicLink(const fs::path& root, const SymbolicLink& link, const fs::path& resolved) {
    // Relies on safeLinkTarget having run first, since an absent target would be invalid to read
    // here. The link is stored with forward slashes.
    const std::string text = forwardSlashes(*link.target);
    std::error_code error;
    fs::create_symlink(text, link.path, error);
    if (error) {
        // A file system without links gets a copy of the file the link names.
        if (error == std::errc::operation_not_permitted || error == std::errc::operation_not_supported) {
            materializeSymbolicLink(root, link.path, resolved, error.message());
            return;
        }
        throwIo("Could not create symbolic link " + link.path.string(), error);
    }
    // The check by text cannot see links inside the target. If d links to sub/deep, "d/../x" reads
    // as x in the root but leads to sub/x. Resolving the finished link shows its real end, and one
    // that fails is removed again.
    const fs::path real = fs::canonical(link.path, error);
    std::error_code rootError;
    const fs::path realRoot = fs::canonical(root, rootError);
    if (error || rootError || !isInside(realRoot, real)) {
        fs::remove(link.path, error);
        throw IoError("Archive symbolic link escapes its target directory: " + text);
    }
}

// Links may name other links: each pass creates those whose target exists,
// until all are made or a pass makes none.
void createSafeSymbolicLinks(const fs::path& root, std::vector<SymbolicLink> pending) {
    while (!pending.empty()) {
        std::vector<SymbolicLink> deferred;
        std::optional<IoError> lastError;
        // With a -> b, b -> c and only the file c present, the first pass defers a and makes b,
        // and the second makes a. fs::exists follows links, so a loop such as a -> b, b -> a never
        // counts as present.
        for (SymbolicLink& link : pending) {
            try {
                const fs::path resolved = safeLinkTarget(root, link);
                std::error_code error;
                if (fs::exists(resolved, error)) {
                    createSafeSymbolicLink(root, link, resolved);
                    continue;
                }
            } catch (const IoError& failure) {
                // A refused link is deferred as well, so its error surfaces only after the other
                // links had their chance.
                lastError = failure;
            }
            deferred.push_back(std::move(link));
        }
        // No link was made, so another pass would end the same way. Any progress makes the list
        // shorter, which bounds the number of passes.
        if (deferred.size() == pending.size()) {
            if (lastError) throw *lastError;
            throw IoError("Archive symbolic link target is unavailable");
        }
        pending = std::move(deferred);
    }
}

std::size_t depth(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

void deleteTree(const fs::path& path) {
    struct stat info {};
    // lstat does not follow links, so a link is unlinked itself and the tree it names stays. A
    // missing path is simply done.
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        // A read-only directory from an archive would keep its entries.
        if ((info.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
        // The names are collected first because deleting entries while a directory is being read
        // can disturb the iteration.
        std::vector<fs::path> children;
        std::error_code error;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            children.push_back(it->path());
        }
        for (const fs::path& child : children) deleteTree(child);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

bool isInside(const fs::path& root, const fs::path& path) {
    const fs::path r = withoutTrailingSeparator(root);
    const fs::path p = withoutTrailingSeparator(path);
    auto ri = r.begin();
    auto pi = p.begin();
    // Compares whole components, so /a/bc is not inside /a/b although the text starts alike. The
    // root counts as inside itself. Nothing is looked up on disk, so callers that care about links
    // pass canonical paths.
    for (; ri != r.end(); ++ri, ++pi) {
        if (pi == p.end() || *ri != *pi) return false;
    }
    return true;
}

std::optional<std::string> strippedArchivePath(const std::optional<std::string_view>& name, int stripComponents) {
    if (!name || name->find('\0') != std::string_view::npos || stripComponents < 0) {
        throw IoError("Archive contains an invalid entry path");
    }
    const std::string text = forwardSlashes(*name);
    if (text.starts_with("/") || hasDrivePrefix(text)) {
        throw IoError("Archive contains an absolute entry path: " + std::string(*name));
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    // Running up to and including text.size() picks up the last segment, which has no slash after
    // it. With one component stripped, "pkg/./bin//tool" gives pkg, bin and tool, and returns
    // "bin/tool".
    while (start <= text.size()) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        std::string segment = text.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || support::isBlank(segment) || segment == ".") continue;
        // Refused even where stripping would drop it or the path would stay inside, as in
        // "a/../b".
        if (segment == "..") throw IoError("Archive entry escapes its target directory: " + std::string(*name));
        segments.push_back(std::move(segment));
    }
    // Nothing is left to place: with one component stripped, the top directory "pkg/" itself is
    // skipped by the caller.
    if (segments.size() <= static_cast<std::size_t>(stripComponents)) return std::nullopt;
    std::string out;
    for (std::size_t i = static_cast<std::size_t>(stripComponents); i < segments.size(); ++i) {
        if (!out.empty()) out += '/';
        out += segments[i];
    }
    return out;
}

void extractArchive(const std::string& format, const fs::path& package, int stripComponents, const fs::path& root) {
    // The absolute, normalised form gives the entry targets and link checks below one common base.
    const fs::path base = withoutTrailingSeparator(fs::absolute(root));
    const bool zip = format == "zip";
    std::vector<FileMode> directories;
    std::vector<SymbolicLink> links;
    {
        ArchivePtr a = openArchive(format, package);
        archive_entry* entry = nullptr;
        for (;;) {
            const int status = libarchive().read_next_header(a.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                throw IoError(archiveError(a.get(), "Could not read package " + package.string()));
            }
            const std::string name = entryName(entry);
            if (libarchive().entry_is_data_encrypted(entry) || libarchive().entry_is_metadata_encrypted(entry)) {
                throw IoError("Archive entry cannot be read: " + name);
            }
            // Runs before the path is stripped, so an unsupported entry stops the extraction even
            // if its name would have been skipped.
            const ArchiveEntryKind kind = archiveEntryKind(entry, name, zip);
            const std::optional<std::string> relative = strippedArchivePath(optionalName(entry, name), stripComponents);
            if (!relative) continue;
            const fs::path target = (base / *relative).lexically_normal();
            if (!isInside(base, target)) throw IoError("Archive entry escapes its target directory: " + name);
            // Modes in a zip are ignored: its files keep the mode they were created with, and
            // programs need ensureExecutable.
            const std::uint32_t mode = zip ? 0 : static_cast<std::uint32_t>(libarchive().entry_perm(entry));
            switch (kind) {
                case ArchiveEntryKind::FILE:
                    writeEntryData(a.get(), target, name);
                    applyMode(target, mode);
                    break;
                case ArchiveEntryKind::DIRECTORY: {
                    std::error_code error;
                    fs::create_directories(target, error);
                    if (error) throwIo("Could not create directory " + target.string(), error);
                    directories.push_back({target, mode});
                    break;
                }
                case ArchiveEntryKind::SYMBOLIC_LINK: {
                    createParents(target);
                    const char* text = libarchive().entry_symlink_utf8(entry);
                    if (text == nullptr) text = libarchive().entry_symlink(entry);
                    links.push_back({target, text == nullptr ? std::nullopt : std::optional<std::string>(text)});
                    break;
                }
            }
        }
    }
    createSafeSymbolicLinks(base, std::move(links));
    // Deepest first, so a read-only directory is closed only after its contents.
    std::stable_sort(directories.begin(), directories.end(),
                     [](const FileMode& a, const FileMode& b) { return depth(a.path) > depth(b.path); });
    // The sort is stable, so of two entries for the same directory the later one in the archive
    // sets the final mode.
    for (const FileMode& directory : directories) applyMode(directory.path, directory.mode);
}

void materializeFile(const fs::path& package, const fs::path& target) {
    createParents(target);
    std::error_code error;
    // A hard link saves the copy but shares one file: a write or mode change through `target` also
    // reaches the package. Where linking fails, as across file systems, a copy is made; an
    // existing target makes both fail.
    fs::create_hard_link(package, target, error);
    if (!error) return;
    fs::copy_file(package, target, fs::copy_options::none, error);
    if (error) throwIo("Could not copy " + package.string() + " to " + target.string(), error);
}

void ensureExecutable(const fs::path& path) {
    std::error_code error;
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, error);
    if (error) throwIo("Could not make " + path.string() + " executable", error);
}

void applyMode(const fs::path& path, std::uint32_t mode) {
    if (mode == 0) return;
    std::error_code error;
    // Replaces all permission bits but drops set-user-id and similar ones: 04755 becomes 0755.
    fs::permissions(path, static_cast<fs::perms>(mode & 0777), fs::perm_options::replace, error);
    if (error) throwIo("Could not set the mode of " + path.string(), error);
}

// Errors on the way are ignored, so a caller that must know looks whether the path is still there.
void deleteTreeQuietly(const fs::path& path) { deleteTree(path); }

}  // namespace vesk::infra::PackageUnpacker

/*
 * Resolves a project and path to an open file, or a page path to bytes carried in the program. For
 * assets, a lexical check rejects paths that leave the configured root, then openBeneath walks the
 * real folders by descriptor, and fstat on the result confirms a regular file. Ownership of the
 * descriptor then passes to a shared OpenFile. Refusals come back as an empty optional, without
 * telling the caller which check failed.
 */
#include "vesk/http/web_controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

#include "vesk/http/media_types.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::http {

namespace fs = std::filesystem;

namespace {

// Bounds the walk when links form a cycle: the 41st link met is refused.
constexpr int kMaxLinks = 40;

// Owns the folder descriptors of one walk, so each early return closes them. The last one is the
// folder the next name is looked up in, and popping it is how ".." is carried out.
struct Folders {
    std::vector<int> fds;  // the root first, then each folder walked into
    ~Folders() {
        for (int fd : fds) ::close(fd);
    }
    void backToRoot() {
        while (fds.size() > 1) {
            ::close(fds.back());
            fds.pop_back();
        }
    }
};

// Puts the components of a link's target ahead of those still to walk. If "docs" links to
// "guide/v2" and "x.md" remains, the queue becomes "guide", "v2", "x.md".
void prepend(std::deque<std::string>& pending, const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) parts.push_back(part.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

}  // namespace

// Walks `relative` one component at a time from the root's descriptor, never
// following a link or ".." by the kernel: a link is read and its target
// walked the same way, and an absolute target must lie below the root. So a
// folder swapped for a link while the walk runs can never lead outside.
std::optional<WebController::OpenedAsset> WebController::openBeneath(const fs::path& root, const fs::path& realRoot,
                                                                     const fs::path& relative) {
    Folders folders;
    const int rootFd = ::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return std::nullopt;
    folders.fds.push_back(rootFd);
    std::deque<std::string> pending;
    prepend(pending, relative);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // With just the root left there is nothing to go up to, so the path would leave it.
            if (folders.fds.size() == 1) return std::nullopt;
            ::close(folders.fds.back());
            folders.fds.pop_back();
            continue;
        }
        // Iterating an absolute path yields "/" as a component, and openat would take such a name
        // from the file system's root.
        if (name.find('/') != std::string::npos) return std::nullopt;
        const int folder = folders.fds.back();
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinks) return std::nullopt;
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            // readlinkat adds no terminator and cuts long targets silently, so a completely filled
            // buffer counts as truncated.
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
            target.resize(static_cast<std::size_t>(length));
            const fs::path link = fs::path(target).lexically_normal();
            if (link.is_absolute()) {
                // An absolute target may spell the root as configured or as resolved. With root
                // /srv/p resolving to /data/p, a target of /srv/p/a/b is measured against /srv/p
                // and walked as "a", "b" from the root; /etc/x matches neither and is refused.
                const fs::path& base = isWithin(realRoot, link) ? realRoot : root;
                if (!isWithin(base, link)) return std::nullopt;
                folders.backToRoot();
                prepend(pending, link.lexically_relative(base));
            } else {
                prepend(pending, link);
            }
            continue;
        }
        // Empty and "." components left behind, as from a trailing separator, do not make this
        // name a folder to enter.
        const bool last = std::all_of(pending.begin(), pending.end(),
                                      [](const std::string& rest) { return rest.empty() || rest == "."; });
        if (S_ISDIR(status.st_mode) && !last) {
            // O_NOFOLLOW makes the open fail if the folder became a link after fstatat looked at
            // it.
            const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return std::nullopt;
            folders.fds.push_back(fd);
            continue;
        }
        // Refuses a folder as the final name, a file in the middle of the path, and devices,
        // sockets or fifos.
        if (!last || !S_ISREG(status.st_mode)) return std::nullopt;
        // Without blocking, so a fifo swapped in is never waited on.
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        // The caller now owns this descriptor; Folders closes just the folders.
        return OpenedAsset{fd, name};
    }
    // Reached when the components run out without naming a file, for example after a link to the
    // root itself.
    return std::nullopt;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Both arguments are kept as references and must outlive the controller.
WebController::WebController(const app::ConfigStore& configStore, const app::ActiveWorkspace& workspace)
    : configStore_(configStore), workspace_(workspace) {}

// Comparing components keeps /a/bc out of /a/b, which a text prefix would let in. ".." is compared
// as plain text, so callers pass normalised paths.
bool WebController::isWithin(const fs::path& root, const fs::path& path) {
    auto rootIt = root.begin();
    auto pathIt = path.begin();
    for (; rootIt != root.end(); ++rootIt, ++pathIt) {
        // A trailing separator shows up as an empty last component.
        if (rootIt->empty() && std::next(rootIt) == root.end()) break;
        if (pathIt == path.end() || *rootIt != *pathIt) return false;
    }
    return true;
}

std::optional<WebController::Asset> WebController::asset(std::string_view project, std::string_view path) const {
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    const domain::VeskConfig config = configStore_.load(selection.configFile());
    const std::optional<domain::ProjectConfig> match = config.projectByCanonicalName(project);
    if (!match) return std::nullopt;
    // The system calls stop at a NUL, so the name opened would differ from the name checked.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;

    const fs::path root = match->root().lexically_normal();
    // An absolute `path` replaces the root in this join, and "../q" below /srv/p becomes /srv/q.
    // Both are caught by the isWithin test on the result.
    const fs::path candidate = (root / fs::path(path)).lexically_normal();
    if (!isWithin(root, candidate)) return std::nullopt;

    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error) return std::nullopt;
    const fs::path relative = candidate.lexically_relative(root);
    // The root itself is a folder, not an asset.
    if (relative.empty() || relative == ".") return std::nullopt;

    std::optional<OpenedAsset> opened = openBeneath(root, realRoot, relative);
    if (!opened) return std::nullopt;
    const int fd = opened->fd;
    // Checked again on the opened file: it may have changed since the walk looked.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // O_NONBLOCK served the open alone; it is cleared so that readers of the descriptor get
    // ordinary blocking behaviour.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto file = std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(status.st_size));
    // The type follows the name after links: a link "latest" to "report.pdf" is typed by
    // "report.pdf".
    return Asset{std::move(file), mediaTypeForFileName(opened->name)};
}

std::optional<WebController::PageResource> WebController::pageResource(std::string_view location,
                                                                        std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') return std::nullopt;
    std::string_view relative = requestPath.substr(1);
    std::string name = relative.empty() ? "index.html" : std::string(relative);
    // Resources are looked up by exact name, so no segment may climb out.
    if (name.find("..") != std::string::npos || name.back() == '/') return std::nullopt;
    // With location "web", "/css/site.css" looks up "web/css/site.css".
    std::optional<std::string_view> bytes = support::findResource(std::string(location) + "/" + name);
    if (!bytes) return std::nullopt;
    // The folder part is cut off first, so the dot in "v1.2/readme" is not taken for an extension
    // and the default type applies.
    std::size_t slash = name.rfind('/');
    std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
    std::size_t dot = fileName.rfind('.');
    std::string mediaType =
        dot == std::string::npos ? std::string(kDefaultMediaType)
                                 : mediaTypeForExtension(fileName.substr(dot + 1)).value_or(std::string(kDefaultMediaType));
    return PageResource{*bytes, std::move(mediaType)};
}

}  // namespace vesk::http

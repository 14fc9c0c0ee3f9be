#include "vesk/http/web_controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/http/media_types.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::http {

namespace fs = std::filesystem;

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

WebController::WebController(const app::ConfigStore& configStore, const app::ActiveWorkspace& workspace)
    : configStore_(configStore), workspace_(workspace) {}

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
    if (path.find('\0') != std::string_view::npos) return std::nullopt;

    const fs::path root = match->root().lexically_normal();
    const fs::path candidate = (root / fs::path(path)).lexically_normal();
    if (!isWithin(root, candidate)) return std::nullopt;

    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error) return std::nullopt;
    const fs::path realCandidate = fs::canonical(candidate, error);
    if (error) return std::nullopt;
    if (!isWithin(realRoot, realCandidate)) return std::nullopt;

    // Checked again on the opened file, and opened without blocking, so a
    // fifo or a file swapped after the checks is never read.
    int fd = ::open(realCandidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto file = std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(status.st_size));
    return Asset{std::move(file), mediaTypeForFileName(realCandidate.filename().string())};
}

std::optional<WebController::PageResource> WebController::pageResource(std::string_view location,
                                                                        std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') return std::nullopt;
    std::string_view relative = requestPath.substr(1);
    std::string name = relative.empty() ? "index.html" : std::string(relative);
    // Resources are looked up by exact name, so no segment may climb out.
    if (name.find("..") != std::string::npos || name.back() == '/') return std::nullopt;
    std::optional<std::string_view> bytes = support::findResource(std::string(location) + "/" + name);
    if (!bytes) return std::nullopt;
    std::size_t slash = name.rfind('/');
    std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
    std::size_t dot = fileName.rfind('.');
    std::string mediaType =
        dot == std::string::npos ? std::string(kDefaultMediaType)
                                 : mediaTypeForExtension(fileName.substr(dot + 1)).value_or(std::string(kDefaultMediaType));
    return PageResource{*bytes, std::move(mediaType)};
}

}  // namespace vesk::http

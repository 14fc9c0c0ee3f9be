// The asset endpoint "/assets/{project}/{+path}": one file below the root of
// a configured project, never anything outside it (".." segments, absolute
// paths and symbolic links leading out are refused), and the page resources
// carried inside the program. Reads the configuration afresh for every
// request; keeps no state, so any number of requests may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/ports/config_store.hpp"

namespace vesk::http {

// An open file, closed when the object goes away.
class OpenFile {
public:
    explicit OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

class WebController {
public:
    struct Asset {
        std::shared_ptr<OpenFile> file;
        std::string mediaType;
    };
    struct PageResource {
        std::string_view bytes;
        std::string mediaType;
    };

    WebController(const app::ConfigStore& configStore, const app::ActiveWorkspace& workspace);

    // The file of `project` at `path` (both already decoded), absent for
    // every refusal (answered 404). A configuration that cannot be read
    // throws its AppException.
    std::optional<Asset> asset(std::string_view project, std::string_view path) const;

    // The carried page resource for a request path below `location` ("web"):
    // "/" gives "index.html". Absent when the program carries none.
    static std::optional<PageResource> pageResource(std::string_view location, std::string_view requestPath);

    // Whether `path` lies within `root`, compared component by component.
    static bool isWithin(const std::filesystem::path& root, const std::filesystem::path& path);

private:
    struct OpenedAsset {
        int fd;
        std::string name;  // the final name, after links
    };
    static std::optional<OpenedAsset> openBeneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& realRoot,
                                                  const std::filesystem::path& relative);

    const app::ConfigStore& configStore_;
    const app::ActiveWorkspace& workspace_;
};

}  // namespace vesk::http

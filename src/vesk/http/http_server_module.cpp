#include "vesk/http/http_server_module.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/library_failure.hpp"
#include "vesk/support/shared_library.hpp"

namespace vesk::http {

namespace detail {
// Generated at build time from the module's file.
extern const unsigned char kHttpServerModule[];
extern const std::size_t kHttpServerModuleSize;
}  // namespace detail

namespace {

// The library the module links; what a missing one is installed from.
constexpr const char* kModuleName = "the HTTP server module (libcpp-httplib.so.0.11)";
constexpr const char* kModulePackage = "libcpp-httplib0.11";

// Closes the memory file once the loader has mapped it.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() { ::close(fd); }
};

backend::CreateServer load() {
    const int fd = ::memfd_create("vesk-http-server", MFD_CLOEXEC);
    if (fd < 0) {
        throw app::AppException(app::AppError::Code::OPERATION_FAILED,
                                std::string("Could not prepare the HTTP server: ") + std::strerror(errno) + ".",
                                std::nullopt);
    }
    const FileDescriptor file{fd};
    const auto* bytes = detail::kHttpServerModule;
    std::size_t written = 0;
    while (written < detail::kHttpServerModuleSize) {
        const ssize_t n = ::write(fd, bytes + written, detail::kHttpServerModuleSize - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw app::AppException(app::AppError::Code::OPERATION_FAILED,
                                    std::string("Could not prepare the HTTP server: ") + std::strerror(errno) + ".",
                                    std::nullopt);
        }
        written += static_cast<std::size_t>(n);
    }
    return app::loadingLibrary([fd] {
        const support::SharedLibrary module = support::SharedLibrary::openPath(
            "/proc/self/fd/" + std::to_string(fd), kModuleName, kModulePackage);
        backend::CreateServer create = nullptr;
        module.bind(create, backend::kCreateServerSymbol);
        return create;
    });
}

}  // namespace

backend::CreateServer httpServerFactory() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const backend::CreateServer create = load();
    return create;
}

}  // namespace vesk::http

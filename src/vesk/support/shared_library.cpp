/*
 * Opens libraries with dlopen and looks up their symbols, turning failures into
 * SharedLibraryUnavailable with the loader's text and the package to install. open() passes the
 * soname to openPath() as both path and display name, and symbol() works on the handle kept there.
 * Both loader calls run under one process-wide lock.
 */
#include "vesk/support/shared_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace vesk::support {

namespace {

// dlerror() reports through one per-thread slot; holding a lock keeps the text
// read beside the call that produced it even when code we do not own also
// calls dlopen on this thread's behalf.
std::mutex& loaderMutex() {
    static std::mutex mutex;
    return mutex;
}

// Call with loaderMutex() held, right after the failing call: dlerror() clears its text once read.
std::string lastLoaderError() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

// The base is initialised first, so its message copies `detail` before the member takes it by
// move.
SharedLibraryUnavailable::SharedLibraryUnavailable(std::string detail, std::string library, std::string package)
    : IoError(detail + " Install the Debian package " + package + ", then retry."),
      detail_(std::move(detail)),
      library_(std::move(library)),
      package_(std::move(package)) {}

std::string SharedLibraryUnavailable::remediation() const {
    return "Install the Debian package " + package_ + ", then retry.";
}

SharedLibrary SharedLibrary::open(const std::string& soname, const std::string& package) {
    return openPath(soname, soname, package);
}

SharedLibrary SharedLibrary::openPath(const std::string& path, const std::string& name, const std::string& package) {
    std::lock_guard lock(loaderMutex());
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw SharedLibraryUnavailable("Could not load the library " + name + " (" + lastLoaderError() + ").", name,
                                       package);
    }
    return SharedLibrary(handle, name, package);
}

void* SharedLibrary::symbol(const char* symbol) const {
    std::lock_guard lock(loaderMutex());
    ::dlerror();
    // The dlerror() above drops any older text, so a message read below belongs to this lookup.
    void* address = ::dlsym(handle_, symbol);
    if (address == nullptr) {
        throw SharedLibraryUnavailable("The library " + name_ + " lacks the function " + symbol + " (" +
                                           lastLoaderError() + ").",
                                       name_, package_);
    }
    return address;
}

}  // namespace vesk::support

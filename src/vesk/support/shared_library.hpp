// SharedLibrary: a system library opened by its soname when a command first
// needs it, so that commands which never use it do not pay for loading it at
// start-up. Symbols are looked up by name into typed function pointers. An
// open library stays loaded for the life of the process; lookups are safe on
// every thread.
#pragma once

#include <string>

#include "vesk/support/errors.hpp"

namespace vesk::support {

// A library or one of its symbols could not be loaded. The message names the
// library and the Debian package that provides it.
class SharedLibraryUnavailable : public IoError {
public:
    SharedLibraryUnavailable(std::string detail, std::string library, std::string package);

    // What failed, without the remediation that what() adds.
    const std::string& detail() const { return detail_; }
    const std::string& library() const { return library_; }
    const std::string& package() const { return package_; }
    // "Install the Debian package <package>, then retry."
    std::string remediation() const;

private:
    std::string detail_;
    std::string library_;
    std::string package_;
};

class SharedLibrary {
public:
    // Loads `soname` ("libcurl.so.4") with all its symbols bound now, or throws
    // SharedLibraryUnavailable naming it and `package` ("libcurl4").
    static SharedLibrary open(const std::string& soname, const std::string& package);
    // Loads a library from a path (such as "/proc/self/fd/N"); errors as open().
    static SharedLibrary openPath(const std::string& path, const std::string& name, const std::string& package);

    const std::string& name() const { return name_; }

    // The address of `symbol`; a missing one throws SharedLibraryUnavailable.
    void* symbol(const char* symbol) const;

    // Sets `slot` (a pointer typed as decltype(&::the_function)) to `symbol`.
    template <class Function>
    void bind(Function& slot, const char* symbol) const {
        slot = reinterpret_cast<Function>(this->symbol(symbol));
    }

private:
    SharedLibrary(void* handle, std::string name, std::string package)
        : handle_(handle), name_(std::move(name)), package_(std::move(package)) {}

    void* handle_;
    std::string name_;
    std::string package_;
};

}  // namespace vesk::support

// A library's function table comes from one list, an X-macro whose entries
// are X(field, function): VESK_LIBRARY_FIELD declares each field typed as
// &::function, so every call is checked against the library's own header, and
// VESK_LIBRARY_BIND binds it by the function's name from the SharedLibrary
// `library` into the table `table` in scope where the list is expanded.
#define VESK_LIBRARY_FIELD(field, function) decltype(&::function) field;
#define VESK_LIBRARY_BIND(field, function) library.bind(table.field, #function);

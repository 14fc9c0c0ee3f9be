#include "vesk/infra/runtime/archive_library.hpp"

#include "vesk/app/common/library_failure.hpp"

namespace vesk::infra {

namespace {

ArchiveLibrary load() {
    return app::loadingLibrary([] {
        const support::SharedLibrary library = support::SharedLibrary::open("libarchive.so.13", "libarchive13");
        ArchiveLibrary table{};
        VESK_ARCHIVE_FUNCTIONS(VESK_LIBRARY_BIND)
        return table;
    });
}

}  // namespace

const ArchiveLibrary& ArchiveLibrary::get() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const ArchiveLibrary api = load();
    return api;
}

}  // namespace vesk::infra

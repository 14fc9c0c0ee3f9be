#include "vesk/infra/runtime/curl_library.hpp"

#include "vesk/app/common/library_failure.hpp"

namespace vesk::infra {

namespace {

CurlLibrary load() {
    return app::loadingLibrary([] {
        const support::SharedLibrary library = support::SharedLibrary::open("libcurl.so.4", "libcurl4");
        CurlLibrary table{};
        VESK_CURL_FUNCTIONS(VESK_LIBRARY_BIND)
        // Once per process, before any handle exists.
        table.global_init(CURL_GLOBAL_DEFAULT);
        return table;
    });
}

}  // namespace

const CurlLibrary& CurlLibrary::get() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const CurlLibrary api = load();
    return api;
}

}  // namespace vesk::infra

#include "vesk/infra/runtime/curl_library.hpp"

#include "vesk/app/common/library_failure.hpp"
#include "vesk/support/shared_library.hpp"

namespace vesk::infra {

namespace {

CurlLibrary load() {
    return app::loadingLibrary([] {
        const support::SharedLibrary library = support::SharedLibrary::open("libcurl.so.4", "libcurl4");
        CurlLibrary api{};
        library.bind(api.global_init, "curl_global_init");
        library.bind(api.easy_init, "curl_easy_init");
        library.bind(api.easy_cleanup, "curl_easy_cleanup");
        library.bind(api.easy_reset, "curl_easy_reset");
        library.bind(api.easy_setopt, "curl_easy_setopt");
        library.bind(api.easy_getinfo, "curl_easy_getinfo");
        library.bind(api.easy_perform, "curl_easy_perform");
        library.bind(api.easy_strerror, "curl_easy_strerror");
        library.bind(api.slist_append, "curl_slist_append");
        library.bind(api.slist_free_all, "curl_slist_free_all");
        // Once per process, before any handle exists.
        api.global_init(CURL_GLOBAL_DEFAULT);
        return api;
    });
}

}  // namespace

const CurlLibrary& CurlLibrary::get() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const CurlLibrary api = load();
    return api;
}

}  // namespace vesk::infra

// CurlLibrary: the libcurl functions Vesk calls, loaded from "libcurl.so.4"
// on first use (only the commands that download or talk to a managed process
// need it). get() loads once, thread-safely, and initialises libcurl; it is
// safe on every thread afterwards.
#pragma once

#include <curl/curl.h>

namespace vesk::infra {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;

    // A library that cannot be loaded throws app::AppException
    // (OPERATION_FAILED) naming it and the Debian package to install.
    static const CurlLibrary& get();
};

}  // namespace vesk::infra

// CurlLibrary: the libcurl functions Vesk calls, loaded from "libcurl.so.4"
// on first use (only the commands that download or talk to a managed process
// need it). get() loads once, thread-safely, and initialises libcurl; it is
// safe on every thread afterwards.
#pragma once

#include <curl/curl.h>

#include <type_traits>

#include "vesk/support/shared_library.hpp"

namespace vesk::infra {

// libcurl reads each option's value from variable arguments as the type of
// the option's number range: long, an object pointer, a function pointer,
// curl_off_t or a blob. Any other type (an int enumerator for a long) is read
// wrongly; setopt below takes only the options listed here, each converted
// to its type, and the table is checked against the ranges when it compiles.
template <CURLoption Option, class Value>
constexpr bool isCurlOptionValue() {
    if constexpr (Option < CURLOPTTYPE_OBJECTPOINT) {
        return std::is_same_v<Value, long>;
    } else if constexpr (Option < CURLOPTTYPE_FUNCTIONPOINT) {
        return std::is_pointer_v<Value> && !std::is_function_v<std::remove_pointer_t<Value>>;
    } else if constexpr (Option < CURLOPTTYPE_OFF_T) {
        return std::is_pointer_v<Value> && std::is_function_v<std::remove_pointer_t<Value>>;
    } else if constexpr (Option < CURLOPTTYPE_BLOB) {
        return std::is_same_v<Value, curl_off_t>;
    } else {
        return std::is_same_v<Value, curl_blob*>;
    }
}

template <CURLoption Option>
struct CurlOptionValue;

#define VESK_CURL_OPTION(option, valueType)                                              \
    template <>                                                                          \
    struct CurlOptionValue<option> {                                                     \
        using type = valueType;                                                          \
        static_assert(isCurlOptionValue<option, valueType>(), #option " takes another type"); \
    }

VESK_CURL_OPTION(CURLOPT_URL, const char*);
VESK_CURL_OPTION(CURLOPT_PROTOCOLS_STR, const char*);
VESK_CURL_OPTION(CURLOPT_CAINFO, const char*);
VESK_CURL_OPTION(CURLOPT_PROXY, const char*);
VESK_CURL_OPTION(CURLOPT_POSTFIELDS, const char*);
VESK_CURL_OPTION(CURLOPT_ERRORBUFFER, char*);
VESK_CURL_OPTION(CURLOPT_HTTPHEADER, curl_slist*);
VESK_CURL_OPTION(CURLOPT_WRITEDATA, void*);
VESK_CURL_OPTION(CURLOPT_WRITEFUNCTION, curl_write_callback);
VESK_CURL_OPTION(CURLOPT_FOLLOWLOCATION, long);
VESK_CURL_OPTION(CURLOPT_CONNECTTIMEOUT_MS, long);
VESK_CURL_OPTION(CURLOPT_TIMEOUT_MS, long);
VESK_CURL_OPTION(CURLOPT_NOSIGNAL, long);
VESK_CURL_OPTION(CURLOPT_HTTP_VERSION, long);
VESK_CURL_OPTION(CURLOPT_POST, long);
VESK_CURL_OPTION(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t);

#undef VESK_CURL_OPTION

// The libcurl functions Vesk calls, as X(field, function).
#define VESK_CURL_FUNCTIONS(X)               \
    X(global_init, curl_global_init)         \
    X(easy_init, curl_easy_init)             \
    X(easy_cleanup, curl_easy_cleanup)       \
    X(easy_reset, curl_easy_reset)           \
    X(easy_setopt, curl_easy_setopt)         \
    X(easy_getinfo, curl_easy_getinfo)       \
    X(easy_perform, curl_easy_perform)       \
    X(easy_strerror, curl_easy_strerror)     \
    X(slist_append, curl_slist_append)       \
    X(slist_free_all, curl_slist_free_all)

struct CurlLibrary {
    VESK_CURL_FUNCTIONS(VESK_LIBRARY_FIELD)

    // curl_easy_setopt with the value converted to the option's own type.
    template <CURLoption Option>
    CURLcode setopt(CURL* curl, typename CurlOptionValue<Option>::type value) const {
        return easy_setopt(curl, Option, value);
    }

    // A library that cannot be loaded throws app::AppException
    // (OPERATION_FAILED) naming it and the Debian package to install.
    static const CurlLibrary& get();
};

}  // namespace vesk::infra

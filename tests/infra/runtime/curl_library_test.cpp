// The type rule of libcurl's options: each option number range is read from
// variable arguments as one type, and a value of another type (an int
// enumerator for a long, a long for a curl_off_t) must not compile.
#include <gtest/gtest.h>

#include "vesk/infra/runtime/curl_library.hpp"

namespace vesk::infra {
namespace {

enum class Expect { ACCEPTED, REFUSED };

template <CURLoption Option, class Value, Expect expect>
constexpr bool checks() {
    return isCurlOptionValue<Option, Value>() == (expect == Expect::ACCEPTED);
}

TEST(CurlLibraryTest, EachOptionRangeTakesOnlyItsOwnType) {
    // The enumerator libcurl names for the HTTP version is an enum of int size; the option reads a long.
    static_assert(checks<CURLOPT_HTTP_VERSION, decltype(CURL_HTTP_VERSION_1_1), Expect::REFUSED>());
    static_assert(checks<CURLOPT_HTTP_VERSION, int, Expect::REFUSED>());
    static_assert(checks<CURLOPT_HTTP_VERSION, long, Expect::ACCEPTED>());
    static_assert(checks<CURLOPT_TIMEOUT_MS, long long, Expect::REFUSED>());
    static_assert(checks<CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t, Expect::ACCEPTED>());
    static_assert(checks<CURLOPT_POSTFIELDSIZE_LARGE, int, Expect::REFUSED>());
    static_assert(checks<CURLOPT_URL, const char*, Expect::ACCEPTED>());
    static_assert(checks<CURLOPT_URL, long, Expect::REFUSED>());
    static_assert(checks<CURLOPT_WRITEDATA, curl_write_callback, Expect::REFUSED>());
    static_assert(checks<CURLOPT_WRITEFUNCTION, curl_write_callback, Expect::ACCEPTED>());
    static_assert(checks<CURLOPT_WRITEFUNCTION, void*, Expect::REFUSED>());
    // What setopt converts an enumerator to before it reaches libcurl.
    static_assert(std::is_same_v<CurlOptionValue<CURLOPT_HTTP_VERSION>::type, long>);
    static_assert(std::is_same_v<CurlOptionValue<CURLOPT_POSTFIELDSIZE_LARGE>::type, curl_off_t>);
    SUCCEED();
}

}  // namespace
}  // namespace vesk::infra

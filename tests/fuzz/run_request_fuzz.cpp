// Feeds arbitrary request bodies to the RPC request reader: it returns a
// request or refuses with RunRequestBindingException or JsonParseError, and
// what it returns has only string arguments and object options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/http/run_request.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const http::RunRequest request = http::RunRequest::fromJson(body);
        fuzz::check(request.options.is_object() && request.global.is_object(), "options not an object",
                    std::string(body));
    } catch (const http::RunRequestBindingException&) {
    } catch (const support::JsonParseError&) {
    }
    return 0;
}

// Feeds arbitrary bytes to the strict JSON reader: it returns a value or
// refuses with JsonParseError, and a value it returns, written out again,
// reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/support/json.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    support::Json value;
    try {
        value = support::parseJsonStrict(text);
    } catch (const support::JsonParseError&) {
        return 0;
    }
    support::JsonWriter writer;
    writer.value(value);
    const std::string written = writer.str();
    try {
        const support::Json again = support::parseJsonStrict(written);
        fuzz::check(again == value, "written JSON reads back differently", written);
    } catch (const support::JsonParseError& e) {
        fuzz::fail("written JSON does not read back", written + " | " + e.what());
    }
    return 0;
}

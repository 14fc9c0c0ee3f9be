// Feeds arbitrary archive entry names to the unpacker's path rules: a name
// is refused with IoError, skipped, or turned into a relative path with no
// empty, "." or ".." segment that stays inside the target directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/infra/runtime/package_unpacker.hpp"
#include "vesk/support/errors.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int strip = data[0] % 4;
    const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<std::string> relative;
    try {
        relative = infra::PackageUnpacker::strippedArchivePath(name, strip);
    } catch (const support::IoError&) {
        return 0;
    }
    if (!relative) return 0;
    const std::string& out = *relative;
    fuzz::check(!out.empty() && out.front() != '/' && out.back() != '/', "entry path not relative", out);
    std::size_t start = 0;
    while (start <= out.size()) {
        const std::size_t slash = std::min(out.find('/', start), out.size());
        const std::string_view segment = std::string_view(out).substr(start, slash - start);
        fuzz::check(!segment.empty() && segment != "." && segment != "..", "bad segment in entry path", out);
        start = slash + 1;
    }
    const std::filesystem::path base("/unpack/root");
    fuzz::check(infra::PackageUnpacker::isInside(base, (base / out).lexically_normal()), "entry path escapes", out);
    return 0;
}

// The two text helpers that the path and platform code take from the support
// library, for the Windows test build only: the library's own versions need
// ICU, which has no MinGW build here. ASCII rules suffice for what the Windows
// tests feed them.
#include <algorithm>
#include <string>
#include <string_view>

#include "vesk/support/text.hpp"

namespace vesk::support {

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string toLowerRoot(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vesk::support

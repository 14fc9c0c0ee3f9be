// Splits captured output into its lines, without the line feeds.
#pragma once

#include <string>
#include <vector>

namespace vesk::testing {

// A last line without a line feed counts; a final line feed adds no empty line.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

}  // namespace vesk::testing

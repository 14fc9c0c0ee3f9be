// Feeds arbitrary gitignore files and globs with a path to match: parsing a
// gitignore file never fails, a glob either compiles or refuses with
// GlobSyntaxError, and matching never fails. The input is "<rules or
// glob>\n\x01<path>": the first byte picks directory or file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/app/system/ignore/gitignore_rules.hpp"
#include "vesk/app/system/ignore/glob_matcher.hpp"
#include "vesk/domain/config/glob_syntax.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool isDirectory = (data[0] & 1) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = input.find('\x01');
    const std::string_view patterns = input.substr(0, split);
    const std::string_view path = split == std::string_view::npos ? std::string_view("a/b.txt") : input.substr(split + 1);

    const app::GitignoreRules rules = app::GitignoreRules::parse(patterns);
    (void)rules.check(path, isDirectory);

    const std::string_view firstLine = patterns.substr(0, patterns.find('\n'));
    try {
        const app::GlobMatcher glob = app::GlobMatcher::compile(firstLine);
        // The table built for ASCII paths must agree with the automaton.
        if (glob.matches(path) != app::GlobMatcher::compile(firstLine, 0).matches(path)) __builtin_trap();
    } catch (const domain::GlobSyntaxError&) {
    }
    return 0;
}

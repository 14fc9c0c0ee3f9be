// Shared checks for the libFuzzer targets: a failed invariant aborts with a
// message so that the fuzzer records the input. Single-threaded use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vesk/support/text.hpp"

namespace vesk::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "invariant broken: %s: [%s]\n", what, detail.c_str());
    std::abort();
}

inline void check(bool holds, const char* what, const std::string& detail) {
    if (!holds) fail(what, detail);
}

inline bool holdsWhitespace(const std::string& text) {
    for (char32_t cp : support::decodeUtf8(text)) {
        if (support::isWhitespace(cp)) return true;
    }
    return false;
}

}  // namespace vesk::fuzz

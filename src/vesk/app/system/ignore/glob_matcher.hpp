// GlobMatcher: the host glob matcher for project include and exclude patterns.
// A pattern must match the whole "/"-separated path: "*" and "?" stay within
// one segment, "**" crosses segments, "[...]" is a class ("!" negates, never
// "/"), "{a,b}" gives alternatives (not nested), "\" escapes. Knows nothing of
// projects or walks. Immutable after compile; safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::app {

class GlobMatcher {
public:
    // Throws domain::GlobSyntaxError for a pattern the configuration would refuse
    // (unterminated class or group, nested group, bad range, "/" in a class) and
    // for a trailing "\" with nothing to escape.
    // ASCII paths run on a table built here for patterns of up to
    // `maxTableStates` states; other paths and larger patterns run the
    // automaton directly (0 always does, which the tests compare against).
    static GlobMatcher compile(std::string_view pattern, std::size_t maxTableStates = kMaxTableStates);
    static constexpr std::size_t kMaxTableStates = 256;

    bool matches(std::string_view path) const;
    const std::string& pattern() const { return pattern_; }

    // The compiled automaton; opaque outside the matcher's own source.
    struct Program;

private:
    GlobMatcher(std::string pattern, std::shared_ptr<const Program> program);

    std::string pattern_;
    std::shared_ptr<const Program> program_;
};

}  // namespace vesk::app

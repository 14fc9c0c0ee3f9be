// GitignoreRules: the rules of one ".gitignore" file with git's syntax and
// answers (negation, folder-only and anchored patterns, "*", "?", "[...]", "**";
// the last matching rule decides), for paths relative to the file's folder.
// Knows nothing of walks. Immutable after parsing; safe to share between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

class GitignoreRules {
public:
    enum class Verdict { IGNORED, NOT_IGNORED, NO_OPINION };

    GitignoreRules() = default;
    static GitignoreRules parse(std::string_view fileText);

    // IGNORED or NOT_IGNORED from the last rule that matches the path (NOT_IGNORED
    // when that rule is negated); NO_OPINION when none does.
    Verdict check(std::string_view relativePath, bool isDirectory) const;

    bool empty() const { return rules_.empty(); }
    std::size_t size() const { return rules_.size(); }

private:
    struct Rule {
        std::string pattern;  // without "!", a trailing "/" and a leading "/"
        bool negated = false;
        bool directoryOnly = false;
        bool basenameOnly = false;  // no "/" in the written pattern: matches the last segment at any depth
    };
    std::vector<Rule> rules_;
};

}  // namespace vesk::app

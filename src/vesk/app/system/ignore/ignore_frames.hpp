// IgnoreFrames: the ".gitignore" rules in force in one folder of a walk, as a
// chain from that folder up to the root. Immutable once built; frames are
// shared between folders and threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "vesk/app/system/ignore/gitignore_rules.hpp"

namespace vesk::app {

// The ignore rules in force in one folder: those of the deepest folder on the
// way from the root that has any, then those above it. Folders share the
// frames above them, so a deep walk costs constant memory per ignore file.
struct IgnoreFrames {
    std::shared_ptr<const IgnoreFrames> above;
    std::shared_ptr<const GitignoreRules> rules;  // never empty
    // Of the folder the rules belong to; that folder's document path is the
    // first this many bytes of any path below it. 0 for the root.
    std::size_t documentPathLength = 0;

    // The deepest frame with an opinion decides; none: not ignored.
    static bool ignore(const IgnoreFrames* frames, std::string_view documentPath, bool folder) {
        for (; frames != nullptr; frames = frames->above.get()) {
            const std::string_view relative =
                frames->documentPathLength == 0 ? documentPath : documentPath.substr(frames->documentPathLength + 1);
            const GitignoreRules::Verdict verdict = frames->rules->check(relative, folder);
            if (verdict != GitignoreRules::Verdict::NO_OPINION) return verdict == GitignoreRules::Verdict::IGNORED;
        }
        return false;
    }
};

}  // namespace vesk::app

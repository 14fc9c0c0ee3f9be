// DocumentPathStore: many document paths of one project kept compactly, each
// as the number of its folder and its own name. A folder's text is kept once,
// however many files it holds, and nothing is moved to grow. Paths compare
// whole, as their spelled-out text would, without being spelled out. For one
// thread; once filled, the const members may run on several at once except
// where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/support/text_arena.hpp"

namespace vesk::app {

class DocumentPathStore {
public:
    // One stored path. Refs of one store order as they were added by `name`.
    struct Ref {
        support::TextArena::Handle name = 0;
        std::uint32_t folder = 0;      // the folder's number in its store
        std::uint32_t nameLength = 0;
    };

    // "a/b/c.md" is folder "a/b" and name "c.md"; a path without "/" is a
    // name in the folder "" (document paths have no empty segments).
    static std::pair<std::string_view, std::string_view> split(std::string_view path);

    // Throws support::InvalidArgument for a name of 4 GiB or more.
    Ref add(std::string_view path);

    // The number of a folder some path was added under; the last one found
    // is remembered (so not for several threads at once).
    std::optional<std::uint32_t> findFolder(std::string_view folder) const;

    std::string_view folder(const Ref& ref) const;
    std::string_view name(const Ref& ref) const { return names_.view(ref.name, ref.nameLength); }
    // The path as text, into `out`.
    void spell(const Ref& ref, std::string& out) const;
    std::string spelled(const Ref& ref) const;
    bool spells(const Ref& ref, std::string_view path) const;

    // Byte order of the whole paths (as std::string's <=> would give).
    int compare(const Ref& a, const Ref& b) const;
    // Order of the whole paths in UTF-16 code units (NioProjectScanner::documentPathLess).
    bool utf16Less(const Ref& a, const Ref& b) const;

private:
    std::uint32_t folderNumber(std::string_view folder);
    // The first byte where the two paths differ, and whether `a` ran out first / `b` ran out first.
    struct Difference {
        std::size_t at = 0;
        bool aEnded = false;
        bool bEnded = false;
    };
    Difference firstDifference(const Ref& a, const Ref& b) const;
    unsigned char byteAt(const Ref& ref, std::size_t at) const;

    support::TextArena names_;
    support::TextArena folderTexts_{std::size_t{1} << 16};
    std::vector<std::pair<support::TextArena::Handle, std::size_t>> folders_;
    std::unordered_map<std::string_view, std::uint32_t> folderNumbers_;  // views into folderTexts_
    mutable std::uint32_t lastFolder_ = UINT32_MAX;
};

}  // namespace vesk::app

// TextArena: many short texts kept back to back in fixed blocks, each found
// again by the handle its append returned. Blocks are never moved or grown,
// so a long list of texts never needs the copy (and the double footprint) of
// a growing contiguous buffer. One thread appends; views stay valid as long
// as the arena does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vesk::support {

class TextArena {
public:
    // A text longer than a block gets a block of its own.
    explicit TextArena(std::size_t blockSize = std::size_t{1} << 20);

    // Where a text was put; pass it back with the text's length to view it.
    using Handle = std::uint64_t;

    Handle append(std::string_view text);
    std::string_view view(Handle handle, std::size_t length) const;

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    std::size_t blockSize_;
    std::vector<Block> blocks_;
};

}  // namespace vesk::support

/*
 * Packs texts one after another into the newest block and returns a handle holding block index and
 * offset, which view unpacks. Earlier blocks are not revisited, so bytes left at their end stay
 * unused.
 */
#include "vesk/support/text_arena.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::support {

TextArena::TextArena(std::size_t blockSize) : blockSize_(std::max<std::size_t>(blockSize, 1)) {}

TextArena::Handle TextArena::append(std::string_view text) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < text.size()) {
        const std::size_t capacity = std::max(blockSize_, text.size());
        blocks_.push_back({std::make_unique<char[]>(capacity), capacity, 0});
    }
    Block& block = blocks_.back();
    // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty()) std::memcpy(block.bytes.get() + block.used, text.data(), text.size());
    // Index high, offset low: offset 5 in block 0 gives 5.
    const Handle handle = (static_cast<Handle>(blocks_.size() - 1) << 32) | static_cast<Handle>(block.used);
    block.used += text.size();
    return handle;
}

std::string_view TextArena::view(Handle handle, std::size_t length) const {
    const Block& block = blocks_[static_cast<std::size_t>(handle >> 32)];
    return std::string_view(block.bytes.get() + (handle & 0xFFFFFFFFu), length);
}

}  // namespace vesk::support

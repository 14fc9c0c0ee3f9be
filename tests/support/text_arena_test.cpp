#include "vesk/support/text_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::support {
namespace {

// Every text reads back unchanged, wherever it landed: at a block's start or
// end, in a block of its own when longer than a block, or empty.
TEST(TextArena, EveryTextReadsBackAsAppendedAcrossBlocks) {
    const std::vector<std::string> texts = {
        "a", "", "notes/2024/plan.md", std::string(7, 'x'), "fits", std::string(40, 'y'), "z", "café/ünï.md", ""};
    TextArena arena(16);
    std::vector<TextArena::Handle> handles;
    for (const std::string& text : texts) handles.push_back(arena.append(text));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arena.view(handles[i], texts[i].size()), texts[i]);
    }
}

TEST(TextArena, ViewsStayValidWhileMoreIsAppended) {
    TextArena arena(64);
    const TextArena::Handle first = arena.append("first path");
    const std::string_view view = arena.view(first, 10);
    for (int i = 0; i < 10000; ++i) arena.append("filler-" + std::to_string(i));
    EXPECT_EQ(view, "first path");
    EXPECT_EQ(arena.view(first, 10).data(), view.data());
}

}  // namespace
}  // namespace vesk::support

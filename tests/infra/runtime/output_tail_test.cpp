/*
 * Feeds byte chunks to a tail buffer and compares its snapshot with the UTF-8 text that should
 * remain. Decoding and trimming are checked by direct appends, without a process. The last test
 * lets a child process fill the buffer and waits for both before it reads the snapshot.
 */
#include "vesk/infra/runtime/output_tail.hpp"

#include <gtest/gtest.h>

#include "infra/runtime/runtime_test_support.hpp"

namespace vesk::infra {
namespace {

TEST(OutputTailTest, DecodesChunksAsOneUtf8Stream) {
    // A malformed part turns into U+FFFD (EF BF BD) and valid bytes after it survive: E2 before
    // '(' gives one mark, then '('.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string text;
    } cases[] = {
        {"a sequence cut by the chunk end", {"caf\xC3", "\xA9 \xF0\x9F", "\x98\x80!"}, "caf\xC3\xA9 \xF0\x9F\x98\x80!"},
        {"a stray continuation byte", {"a\x80z"}, "a\xEF\xBF\xBDz"},
        {"a lead byte followed by ASCII", {"a\xE2(z"}, "a\xEF\xBF\xBD(z"},
        {"an overlong form", {"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an encoded surrogate", {"\xED\xA0\x80x"}, "\xEF\xBF\xBDx"},
    };
    for (const Case& c : cases) {
        OutputTail tail;
        for (const std::string& chunk : c.chunks) tail.append(chunk);
        EXPECT_EQ(tail.snapshot(), c.text) << c.name;
    }
}

TEST(OutputTailTest, KeepsTheLast8192CharactersOnCodePointBoundaries) {
    OutputTail tail;
    std::string head(5000, 'h');
    tail.append(head);
    // 3,000 characters outside the BMP count twice, like the UTF-16 they are.
    std::string emoji;
    for (int i = 0; i < 3000; ++i) emoji += "\xF0\x9F\x98\x80";
    tail.append(emoji);
    const std::string text = tail.snapshot();
    // The emoji take 3000 * 2 = 6000 units, which leaves room for 8192 - 6000 = 2192 of the 5000
    // 'h'.
    EXPECT_EQ(text, std::string(2192, 'h') + emoji);

    tail.append("x");  // one more unit pushes out one 'h'
    EXPECT_EQ(tail.snapshot(), std::string(2191, 'h') + emoji + "x");
}

TEST(OutputTailTest, CaptureReadsTheChildUntilItsOutputEnds) {
    auto child = ChildProcess::start(testing::shell("printf 'one\\ntwo\\n'"), "/");
    auto tail = OutputTail::capture(child, "ocr");
    ASSERT_TRUE(child->waitFor(std::chrono::seconds(5)));
    // The child's exit does not show that its output has been read to the end, so this is a second
    // wait.
    tail->awaitCompletion(std::chrono::seconds(5));
    EXPECT_EQ(tail->snapshot(), "one\ntwo\n");
}

}  // namespace
}  // namespace vesk::infra

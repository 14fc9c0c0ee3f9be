/*
 * Checks a scratch file that only grows: append returns the offset where a chunk starts, and read
 * takes an offset and a length. The file stores no chunk boundaries, so the caller has to keep
 * both numbers. The tests run once for each way of creating the file, and each works in a
 * temporary folder of its own. Reads may run beside an append, provided the reader learns an
 * offset only after the append that returned it.
 */
#include "vesk/support/scratch_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_tree.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::support {
namespace {

namespace fs = std::filesystem;
using Creation = ScratchFile::Creation;

class ScratchFileTest : public ::testing::TestWithParam<Creation> {
protected:
    testing::TempTree tree;
    // Initialised from tree, so it must stay declared after it.
    fs::path folder = tree.root();
};

TEST_P(ScratchFileTest, GivesBackExactlyWhatWasAppendedAndLeavesNoNameBehind) {
    ScratchFile scratch(folder, GetParam());
    // The file is open at this point, yet the folder shows no entry for it.
    EXPECT_TRUE(fs::is_empty(folder));

    // The explicit length 6 keeps both NUL bytes. The empty chunk takes no room, so it shares
    // offset 11 with the long chunk after it.
    const std::vector<std::string> chunks = {"first", std::string("\0bin\xff\0", 6), "",
                                             std::string(300000, 'x') + "end", "last"};
    std::vector<std::uint64_t> offsets;
    std::uint64_t expectedOffset = 0;
    for (const std::string& chunk : chunks) {
        offsets.push_back(scratch.append(chunk));
        EXPECT_EQ(offsets.back(), expectedOffset);
        expectedOffset += chunk.size();
    }
    EXPECT_EQ(scratch.size(), expectedOffset);
    // Reading backwards shows that a read does not depend on where the previous one ended.
    for (std::size_t i = chunks.size(); i-- > 0;) EXPECT_EQ(scratch.read(offsets[i], chunks[i].size()), chunks[i]);
    // A read may cross chunk boundaries: it takes the last three bytes of the long chunk and the
    // four of "last".
    EXPECT_EQ(scratch.read(offsets[3] + 300000, 7), "endlast");

    // One byte too many is an error, not a short read. Even a read of no bytes must not start
    // beyond the end, though it may start exactly at it.
    EXPECT_THROW(scratch.read(scratch.size() - 3, 4), IoError);
    EXPECT_THROW(scratch.read(scratch.size() + 1, 0), IoError);
    EXPECT_EQ(scratch.read(scratch.size(), 0), "");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_P(ScratchFileTest, ReadsRunOnManyThreadsWhileAnotherAppends) {
    ScratchFile scratch(folder, GetParam());
    // Each chunk can be rebuilt from its index, so readers need no shared copy: 27 gives "27"
    // followed by 28 times "b".
    const auto chunk = [](std::size_t i) {
        return std::to_string(i) + std::string(i % 97 + 1, static_cast<char>('a' + i % 26));
    };
    const std::size_t count = 3000;
    // Sized up front, because growing the vector would move the elements while readers use them.
    std::vector<std::uint64_t> offsets(count);
    std::atomic<std::size_t> published{0};
    std::atomic<int> mismatches{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::size_t seen = 0;
            while (seen < count) {
                // Pairs with the release store below: a reader that sees n published chunks also
                // sees the first n offsets. The last pass runs with seen equal to count, so every
                // reader gets through its whole share.
                seen = published.load(std::memory_order_acquire);
                for (std::size_t i = t; i < seen; i += 7) {
                    if (scratch.read(offsets[i], chunk(i).size()) != chunk(i)) ++mismatches;
                }
            }
        });
    }
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i] = scratch.append(chunk(i));
        published.store(i + 1, std::memory_order_release);
    }
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(mismatches.load(), 0);
}

TEST_P(ScratchFileTest, FailsWhereNoFileCanBeCreated) {
    EXPECT_THROW(ScratchFile(folder / "missing", GetParam()), IoError);
}

INSTANTIATE_TEST_SUITE_P(BothWays, ScratchFileTest, ::testing::Values(Creation::ANONYMOUS, Creation::NAMED_UNLINKED),
                         [](const auto& info) {
                             return info.param == Creation::ANONYMOUS ? "Anonymous" : "NamedUnlinked";
                         });

}  // namespace
}  // namespace vesk::support

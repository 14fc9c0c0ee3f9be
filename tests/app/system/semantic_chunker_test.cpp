// The semantic chunker against a tokenizer whose counts can be worked out by
// hand: where bodies are cut, what the structure pass finds, how many model
// requests a plan makes, and the failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/system/fake_search_models.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/system/semantic_chunker.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

using embedtest::budgetOf;
using embedtest::FakeSearchModels;
using ::testing::ElementsAre;
using Boundary = SemanticChunker::Boundary;
using Range = SemanticChunker::Range;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct PlanCase {
    const char* name;
    std::string body;
    int budget;
    std::vector<std::pair<int, int>> cuts;  // [start, end) in UTF-16 code units
};

// Budget 20 unless told: a window of 60 code units and an overlap of at most 2 tokens.
const std::vector<PlanCase> kPlanCases = {
    {"ShortBodyIsOneChunk", "hello world", 20, {{0, 11}}},
    // The heading start beats the line end before it; the cut inside the
    // long line then overlaps by two tokens.
    {"HeadingStartsAChunk", "aaaaaaaaa\n# Head\n" + repeat("b", 20) + "\n", 20, {{0, 10}, {10, 30}, {28, 38}}},
    {"HeadingBeatsFenceAndLaterLine", "aaaa\n```\nb\n```\n# H\n" + repeat("c", 23), 20, {{0, 15}, {15, 35}, {33, 42}}},
    {"ProseWithoutLineEndsLongerThanBudget", repeat("p", 50), 20, {{0, 20}, {18, 38}, {36, 50}}},
    // The end of a blank line beats the line end just before it; a paragraph
    // cut is strong, so the next chunk starts exactly there.
    {"ParagraphEndBeatsLineEnd",
     repeat("a", 12) + "\n\n" + repeat("b", 7) + "\n" + repeat("c", 20),
     20,
     {{0, 14}, {14, 34}, {32, 42}}},
    // Between two line ends the later wins; a line-end cut is weak and overlaps.
    {"LaterLineEndWins",
     repeat("a", 11) + "\n" + repeat("b", 6) + "\n" + repeat("c", 20),
     20,
     {{0, 19}, {18, 38}, {36, 39}}},
    // A fence running past the fit end ends the chunk at its first character;
    // the next chunk holds the whole fence.
    {"FenceKeptWhole", "intro text\n```\n0123456789\n```\nafter\n", 20, {{0, 11}, {11, 30}, {30, 36}}},
    // A fence longer than the budget is cut at the fit end, with overlap.
    {"LongFenceCutWithOverlap", "```\n" + repeat("x", 30) + "\n```\nend\n", 20, {{0, 20}, {18, 38}, {36, 43}}},
    {"UnclosedFenceRunsToTheEnd", "```\n" + repeat("y", 40), 20, {{0, 20}, {18, 38}, {36, 44}}},
    // Two tokens per character: the fit shrinks to ten characters.
    {"CjkText", repeat("漢字", 15), 20, {{0, 10}, {9, 19}, {18, 28}, {27, 30}}},
    // Three tokens per pair: cuts move off the middle of a pair, and no
    // overlap fits in two tokens.
    {"SupplementaryCharacters", repeat("😀", 15), 20, {{0, 12}, {12, 24}, {24, 30}}},
    {"SupplementaryAfterOddOffset", "a" + repeat("😀", 15), 20, {{0, 13}, {13, 25}, {25, 31}}},
    // Budget 3 (overlap 1 token): from the overlap start at 1 the fit ends
    // at 2, where the last chunk ended; the chunk starts at 2 instead.
    {"DenseTextRightAfterAnOverlap", "aa漢漢", 3, {{0, 2}, {2, 3}, {3, 4}}},
    // Budget 40 (overlap 4 tokens): the overlap after a line-end cut moves
    // forward to the line start inside it.
    {"OverlapSnapsToLineStart", repeat("a", 30) + "\nb\nc\n" + repeat("d", 30), 40, {{0, 35}, {33, 65}}},
};

class SemanticChunkerPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SemanticChunkerPlanTest, CutsAtTheExpectedOffsets) {
    const PlanCase& c = GetParam();
    FakeSearchModels models;
    const SemanticChunker chunker(&models);
    const std::vector<ChunkWrite> chunks = chunker.plan(c.body, budgetOf(c.budget));

    std::vector<std::pair<int, int>> cuts;
    for (const auto& chunk : chunks) cuts.emplace_back(chunk.charStartOffset, chunk.charEndOffset);
    EXPECT_EQ(cuts, c.cuts);

    // What every plan keeps: contiguous indexes, exact bodies and counts, no
    // gap between chunks, whole surrogate pairs, the whole body covered.
    const std::u16string units = support::toUtf16Units(c.body);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().charStartOffset, 0);
    EXPECT_EQ(chunks.back().charEndOffset, static_cast<int>(units.size()));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        EXPECT_EQ(chunk.index, static_cast<int>(i));
        const std::u16string_view slice(units.data() + chunk.charStartOffset,
                                        static_cast<std::size_t>(chunk.charEndOffset - chunk.charStartOffset));
        EXPECT_EQ(chunk.body, support::fromUtf16Units(slice));
        EXPECT_EQ(chunk.tokenCount, FakeSearchModels::tokensOf(chunk.body));
        EXPECT_LE(chunk.tokenCount, c.budget);
        EXPECT_FALSE(slice.empty() || (slice.front() >= 0xDC00 && slice.front() <= 0xDFFF)) << i;
        EXPECT_FALSE(slice.back() >= 0xD800 && slice.back() <= 0xDBFF) << i;
        if (i > 0) {
            EXPECT_LE(chunk.charStartOffset, chunks[i - 1].charEndOffset);
            EXPECT_GT(chunk.charEndOffset, chunks[i - 1].charEndOffset);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, SemanticChunkerPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SemanticChunkerTest, TheRealBudgetIsNineHundredTokensWithinAWindowOf2700Units) {
    FakeSearchModels models;
    const SemanticChunker chunker(&models);
    // 3,000 ASCII characters in lines of 100: the first window (2,700) counts
    // more than 900, shrinks to 900, and the cut falls on the last line end.
    const std::string body = repeat(repeat("w", 99) + "\n", 30);
    const auto chunks = chunker.plan(body, {"model", "tokenizer", 768, 2048});
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].charEndOffset, 900);
    EXPECT_EQ(chunks[0].tokenCount, 900);
    // A line-end cut is weak: the next chunk repeats the last 90 tokens.
    EXPECT_EQ(chunks[1].charStartOffset, 810);
}

TEST(SemanticChunkerTest, ModelRequestsPerPlan) {
    FakeSearchModels models;
    const SemanticChunker chunker(&models);
    for (const std::string blank : {"", "  \n\t\r\n", "\u2028\u3000"}) {
        EXPECT_TRUE(chunker.plan(blank, budgetOf(20)).empty());
    }
    EXPECT_TRUE(models.counted().empty());

    // A body within the budget: one count for the fit, one for the chunk.
    EXPECT_EQ(chunker.plan("hello world", budgetOf(20)).size(), 1u);
    EXPECT_THAT(models.counted(), ElementsAre("hello world", "hello world"));
}

TEST(SemanticChunkerTest, Failures) {
    FakeSearchModels models;
    const SemanticChunker chunker(&models);
    // One supplementary character counts three tokens: no cut can fit a budget of one.
    try {
        chunker.plan("😀", budgetOf(1));
        FAIL() << "no failure";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error().code, AppError::Code::OPERATION_FAILED);
        EXPECT_EQ(failure.error().message, "Could not fit one document character in the embedding model context.");
        EXPECT_EQ(failure.error().remediation, "Run `vesk sync`, then retry.");
    }

    // A failed count passes through unchanged.
    models.beforeCount = [](const std::string&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "tokenizer down", "Run `vesk system pull`, then retry.");
    };
    try {
        chunker.plan("some text", budgetOf(20));
        FAIL() << "no failure";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error().message, "tokenizer down");
    }
}

TEST(SemanticChunkerTest, RecipeIdFollowsTheTokenizerAndInputLimitOnly) {
    const SearchModels::EmbeddingMetadata base{"model-a", "tokenizer-a", 768, 2048};
    const std::string id = SemanticChunker::recipeId(base);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(SemanticChunker::recipeId({"model-b", "tokenizer-a", 768, 2048}), id);
    EXPECT_NE(SemanticChunker::recipeId({"model-a", "tokenizer-b", 768, 2048}), id);
    EXPECT_NE(SemanticChunker::recipeId({"model-a", "tokenizer-a", 768, 4096}), id);
}

struct StructureCase {
    const char* name;
    std::u16string body;
    std::vector<Boundary> boundaries;
    std::vector<Range> fences;
};

const std::vector<StructureCase> kStructureCases = {
    {"HeadingAfterALineGivesTwoBoundariesAtOneOffset", u"x\n# H\ny", {{2, 0}, {2, 3}, {6, 0}, {7, 0}}, {}},
    // No heading: a letter right after "#", seven "#"s, four leading spaces.
    {"HeadingRules", u"#Tag\n####### x\n   # y\n    # z\n", {{5, 0}, {15, 0}, {15, 3}, {22, 0}, {30, 0}}, {}},
    {"BareHashIsAHeading", u"#\n", {{0, 3}, {2, 0}}, {}},
    {"HashBeforeAFinalLineTerminatorIsAHeading", u"#\u0085", {{0, 3}, {2, 0}}, {}},
    {"LfLines", u"# A\n\nb", {{0, 3}, {4, 0}, {5, 1}, {6, 0}}, {}},
    {"CrLfLinesGiveTheSameKinds", u"# A\r\n\r\nb", {{0, 3}, {5, 0}, {7, 1}, {8, 0}}, {}},
    {"CarriageReturnAloneIsBlank", u"\r\n", {{2, 1}}, {}},
    {"SpacesAndTabsAreBlank", u" \t\n", {{3, 1}}, {}},
    {"NoBreakSpaceIsText", u"\u00A0\n", {{2, 0}}, {}},
    {"ClosedFence", u"```py\ncode\n```\nafter", {{0, 2}, {15, 2}, {20, 0}}, {{0, 15}}},
    {"UnclosedFenceEndsWithTheBody", u"```\ncode", {{0, 2}}, {{0, 8}}},
    {"FenceWithLanguageCloses", u"```js\na\n```python\nb\n", {{0, 2}, {18, 2}, {20, 0}}, {{0, 18}}},
    {"NoHeadingInsideAFence", u"```\n# no\n```\n", {{0, 2}, {13, 2}}, {{0, 13}}},
    {"FourSpacesMakeNoFence", u"    ```\nx\n", {{8, 0}, {10, 0}}, {}},
    {"CrLfFence", u"```\r\nx\r\n```\r\n", {{0, 2}, {13, 2}}, {{0, 13}}},
};

class SemanticChunkerStructureTest : public ::testing::TestWithParam<StructureCase> {};

TEST_P(SemanticChunkerStructureTest, FindsBoundariesAndFences) {
    const StructureCase& c = GetParam();
    const SemanticChunker::Structure structure = SemanticChunker::analyzeStructure(c.body);
    EXPECT_EQ(structure.boundaries, c.boundaries);
    EXPECT_EQ(structure.fences, c.fences);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SemanticChunkerStructureTest, ::testing::ValuesIn(kStructureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::app

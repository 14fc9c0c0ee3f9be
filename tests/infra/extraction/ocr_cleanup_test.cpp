// The acceptance rule of the OCR clean-up model's answer, without any server:
// filler prefixes, code fences, the length bounds, and the join of the cleaned
// excerpt with the uncleaned rest of a long OCR text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

using Extractor = ManagedContentExtractor;

struct AcceptanceCase {
    const char* name;
    std::string raw;
    std::optional<std::string> cleaned;
    std::string expected;
};

TEST(OcrCleanupTest, TheCleanedTextIsKeptOnlyWhenItLooksLikeAFaithfulCleanUp) {
    const std::string hundred(100, 'x');
    const std::vector<AcceptanceCase> cases = {
        {"absent answer", "Raw Text", std::nullopt, "Raw Text"},
        {"blank answer", "Raw Text", " \n\t ", "Raw Text"},
        {"only a filler prefix", "Raw Text", "SURE:", "Raw Text"},
        {"filler prefix, any case", "Hel1o", "Here Is The Result: Hello", "Hello"},
        {"apostrophe prefix", "Hel1o", "here's the result: Hello", "Hello"},
        {"fenced block", "Hel1o", "```text\nHello\n```", "Hello"},
        {"two prefixes around a fence keep the fence", "Hello world, how are you",
         "Sure, result: ```text\nHello\n```", "```text\nHello\n```"},
        {"answer too short for a 100-unit excerpt", hundred, std::string(24, 'y'), hundred},
        {"answer at the minimum", hundred, std::string(25, 'y'), std::string(25, 'y')},
        {"answer at the maximum", hundred, std::string(500, 'y'), std::string(500, 'y')},
        {"answer too long", hundred, std::string(501, 'y'), hundred},
        {"tiny excerpt needs one unit", "abcdefg", "z", "z"},
        {"surrounding controls are trimmed", "Hel1o", "\n\t Hello \r\n", "Hello"},
    };
    for (const AcceptanceCase& c : cases) {
        EXPECT_EQ(Extractor::safeCleanedOcr(c.raw, c.raw, c.cleaned), c.expected) << c.name;
    }
}

TEST(OcrCleanupTest, TheLengthBoundsFollowTheExcerptTheModelSawNotTheWholeText) {
    // 9,000 units of OCR text, of which the model saw 8,000: the answer may
    // hold 2,000 to 24,200 units (a quarter of the excerpt, three times it
    // plus 200); bounds taken from the whole text would be 2,250 and 27,200.
    const std::string rest(1000, 'b');
    const std::string raw = std::string(8000, 'a') + rest;
    const std::string excerpt = support::utf16Prefix(raw, Extractor::kOcrExcerptUnits);
    ASSERT_EQ(support::utf16Length(excerpt), 8000u);
    struct Case {
        std::size_t answerUnits;
        bool accepted;
    };
    for (const Case& c : {Case{1999, false}, Case{2000, true}, Case{24200, true}, Case{24201, false}}) {
        const std::string answer(c.answerUnits, 'y');
        const std::string kept = Extractor::safeCleanedOcr(raw, excerpt, answer);
        EXPECT_TRUE(kept == (c.accepted ? answer + "\n" + rest : raw))
            << c.answerUnits << " units: " << (kept == raw ? "the raw text" : "the answer") << " was kept";
    }
}

TEST(OcrCleanupTest, FencesAreRemovedOnlyWhenTheyEncloseLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"```text\nHello\n```", "Hello"},
        {"```\nOne\nTwo\n```\n", "One\nTwo"},
        {"```Hello```", "```Hello```"},              // no line feed
        {"```text\nHello", "```text\nHello"},        // no fence after the first line feed
        {"Hello ```x```", "Hello ```x```"},          // does not start with a fence
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Extractor::stripMarkdownFence(text), expected) << text;
    EXPECT_EQ(Extractor::stripConversationalPrefix("  sure, sure: Hi"), "sure: Hi");  // at most one per call
}

TEST(OcrCleanupTest, TheUncleanedRestOfALongTextFollowsTheCleanedExcerptWithoutJoiningWords) {
    const std::string excerpt = std::string(7995, 'a') + "word";   // ends inside a word
    const std::string rest = "continued" + std::string(991, 'b');  // 1,000 units
    const std::string raw = excerpt.substr(0, 7999) + "d" + rest;
    ASSERT_EQ(support::utf16Length(raw), 9000u);
    const std::string cleaned = std::string(7000, 'c') + "word";
    // No white space on either side of the cut: a line break keeps the words apart.
    EXPECT_EQ(Extractor::safeCleanedOcr(raw, support::utf16Prefix(raw, 8000), cleaned), cleaned + "\n" + rest);
    // White space already there: the rest follows directly.
    const std::string spaced = raw.substr(0, 8000) + " " + rest;
    EXPECT_EQ(Extractor::safeCleanedOcr(spaced, support::utf16Prefix(spaced, 8000), cleaned), cleaned + " " + rest);
}

TEST(OcrCleanupTest, TheCutNeverSplitsACharacterOutsideTheBasicPlane) {
    // U+1F600 takes code units 7,999 and 8,000: the excerpt stops before it and
    // the rest starts with the whole character.
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string raw = std::string(7999, 'a') + emoji + "tail";
    const std::string excerpt = support::utf16Prefix(raw, Extractor::kOcrExcerptUnits);
    EXPECT_EQ(excerpt, std::string(7999, 'a'));
    const std::string cleaned = std::string(7999, 'A');
    EXPECT_EQ(Extractor::safeCleanedOcr(raw, excerpt, cleaned), cleaned + "\n" + emoji + "tail");
    EXPECT_TRUE(support::isValidUtf8(Extractor::safeCleanedOcr(raw, excerpt, cleaned)));
}

}  // namespace
}  // namespace vesk::infra

/*
 * Pins how a search match becomes a result item: which evidence lines form the snippet, how lines
 * are counted, how a query splits into terms, and where the item's id, line and body come from.
 * The free functions are checked first with literal inputs. The fixture tests then run createItem
 * and assembleResults on hits from the shared builders, where snippet choice and line counting
 * meet in one number. Offsets and length limits are in UTF-16 units, not bytes.
 */
#include "vesk/app/search/search_result_assembler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/search/search_fakes.hpp"

namespace vesk::app {
namespace {

namespace Assembler = SearchResultAssembler;
using ::testing::ElementsAre;

TEST(SearchSnippet, ChoosesBestLineAndCutsThreeLinesAroundIt) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> query;
        std::optional<std::string> intent;
        std::optional<std::string> context;
        // The first number is the line the snippet starts on, the second the best line, both
        // counted from 1 in the given text.
        Assembler::Snippet expected;
    };
    const std::string five = "one\ntwo\nthree\nfour target\nfive";
    const std::vector<Case> cases = {
        {"middle", five, "target", {}, {}, {3, 4, "three\nfour target\nfive"}},
        {"first", "target\nb\nc\nd", "target", {}, {}, {1, 1, "target\nb\nc"}},
        {"last", "a\nb\nc\nd\ntarget", "target", {}, {}, {4, 5, "d\ntarget"}},
        {"no match", five, "absent", {}, {}, {1, 1, "one\ntwo\nthree"}},
        {"blank text", "  \n ", "target", {}, {}, {1, 1, ""}},
        // One query term (1.0) beats two intent terms (0.6) and three context terms (0.45).
        {"weights", "ctx1 ctx2 ctx3\nint1 int2\nq", "q", "int1 int2", "ctx1 ctx2 ctx3", {2, 3, "int1 int2\nq"}},
        {"intent beats context", "ctx1 ctx2 ctx3\nint1 int2", {}, "int1 int2", "ctx1 ctx2 ctx3", {1, 2, "ctx1 ctx2 ctx3\nint1 int2"}},
        {"equal scores go to the earlier line", "x\nword\nword", "word", {}, {}, {1, 2, "x\nword\nword"}},
        // A query term given twice counts twice for every line that holds it.
        {"repeated term", "dog\ncat here", "cat cat dog", {}, {}, {1, 2, "dog\ncat here"}},
        {"excluded terms do not count", "secret\nplain word", "word -secret", {}, {}, {1, 2, "secret\nplain word"}},
        {"phrase words count one by one", "tax\nreturn tax", "\"tax return\"", {}, {}, {1, 2, "tax\nreturn tax"}},
        {"substring", "dog\nconcatenate", "cat", {}, {}, {1, 2, "dog\nconcatenate"}},
        {"case and width", "dog\nCAT \uFF43\uFF41\uFF54", "cat", {}, {}, {1, 2, "dog\nCAT \uFF43\uFF41\uFF54"}},
        {"hyphen splits", "pre\nx\nflight", "pre-flight", {}, {}, {1, 1, "pre\nx\nflight"}},
        {"invalid syntax still has terms", "a\nb \"open", "\"open", {}, {}, {1, 2, "a\nb \"open"}},
        {"crlf joined by line feeds", "a\r\nb target\r\nc", "target", {}, {}, {1, 2, "a\nb target\nc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Assembler::buildSnippet(c.text, c.query, c.intent, c.context), c.expected) << c.name;
    }
}

// The limit of 500 units includes the three dots, so 500 letters pass unchanged and 501 are cut to
// 497 plus "...".
TEST(SearchSnippet, LongSnippetsAreCutWithoutSplittingSurrogatePairs) {
    const std::string exact(500, 'a');
    EXPECT_EQ(Assembler::buildSnippet(exact, "a", {}, {}).text, exact);
    const std::string longer(501, 'a');
    EXPECT_EQ(Assembler::buildSnippet(longer, "a", {}, {}).text, std::string(497, 'a') + "...");
    // U+1F600 at UTF-16 units 496 and 497: the cut moves back to 496.
    const std::string surrogate = std::string(496, 'a') + "\U0001F600" + std::string(10, 'b');
    // The text has 508 units and must be cut. A cut at 497 would fall between the two halves of
    // the emoji, so the result is 499 units long instead of 500.
    EXPECT_EQ(Assembler::buildSnippet(surrogate, "a", {}, {}).text, std::string(496, 'a') + "...");
    // Offset 497 lies inside the pair and moves back by one, while 498 lies just behind it and
    // stays.
    EXPECT_EQ(Assembler::safeBoundary(surrogate, 497), 496);
    EXPECT_EQ(Assembler::safeBoundary(surrogate, 498), 498);
    EXPECT_EQ(Assembler::safeBoundary("abc", 10), 3);
    EXPECT_EQ(Assembler::safeBoundary("abc", 0), 0);
}

TEST(SearchLineNumbers, CountsTheSameBreaksAsSnippetLines) {
    struct Case {
        std::optional<std::string> text;
        int offset;
        int line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 5, 1},
        {"a\nb\nc", 0, 1},
        {"a\nb\nc", 2, 2},
        {"a\nb\nc", 4, 3},
        {"a\nb", 100, 2},
        {"a\r\nb\r\nc", 6, 3},
        {"a\rb\rc", 4, 3},          // carriage return alone
        {"a\u2028b\u2029c", 4, 3},  // line and paragraph separators
        {"a\u0085b\vc\fd", 6, 4},
        {"a\rX", 2, 2},             // an offset just after a lone CR
        {"\U0001F600\nb", 3, 2},    // offsets are UTF-16 units
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Assembler::findLineNumberAtOffset(c.text, c.offset), c.line) << c.text.value_or("null") << c.offset;
    }
}

TEST(SearchTerms, NormalisesAndSplits) {
    // Normalising lowers the case and folds full-width letters, so U+FF21 followed by b becomes
    // "ab".
    EXPECT_THAT(Assembler::searchTerms("Pre-Flight \"Check\"  \uFF21b"), ElementsAre("pre", "flight", "check", "ab"));
    EXPECT_THAT(Assembler::searchTerms("  "), ElementsAre());
    EXPECT_THAT(Assembler::positiveSearchTerms("Alpha \"tax return\" -old"), ElementsAre("alpha", "tax", "return"));
    EXPECT_THAT(Assembler::positiveSearchTerms("\"open phrase"), ElementsAre("open", "phrase"));
    EXPECT_EQ(Assembler::normalize(std::nullopt), "");
    // Each listed term adds the weight once if the text contains it, however often it occurs.
    // "cat" is listed twice and found, "dog" is not, which gives 2 * 0.3 = 0.6.
    EXPECT_DOUBLE_EQ(Assembler::matchingTermScore("concatenate cat", {"cat", "cat", "dog"}, 0.3), 0.6);
}

class SearchAssemblyTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so options set in one test do not reach the
    // next.
    DocumentSearch::Request request;
    SearchAssemblyTest() { request.searchMode = DocumentSearch::Mode::lexical; }

    static DocumentSearch::Match chunkMatch() {
        // Evidence begins on document line 40; its fourth line holds the term.
        std::string head;
        for (int i = 1; i < 40; ++i) head += "line " + std::to_string(i) + "\n";
        std::string evidence = "e1\ne2\ne3\ne4 target\ne5";
        auto hit = testing::vectorHit("proj", "notes/a.md", 0.25, evidence, 2, head + evidence, "0123456789abcdef");
        hit.evidenceStartOffset = static_cast<int>(head.size());
        return {hit, "ctx"};
    }
};

TEST_F(SearchAssemblyTest, ItemLineIsTheDocumentLineOfTheBestLine) {
    DocumentSearch::Item item = Assembler::createItem(chunkMatch(), "target", request);
    // The id is "@" and the first six characters of the content hash.
    EXPECT_EQ(item.docId, "@012345");
    EXPECT_EQ(item.virtualPath, "vesk://proj/notes/a.md");
    EXPECT_EQ(item.title, std::optional<std::string>("notes/a.md"));
    EXPECT_DOUBLE_EQ(item.score, 0.25);
    EXPECT_EQ(item.snippet, std::optional<std::string>("e3\ne4 target\ne5"));
    EXPECT_EQ(item.body, std::nullopt);
    EXPECT_EQ(item.line, std::optional<std::int32_t>(43));
    EXPECT_EQ(item.context, "ctx");

    request.includeLineNumbers = true;
    // Numbering starts at the document line of the snippet's first line, not at 1 and not at the
    // best line.
    EXPECT_EQ(Assembler::createItem(chunkMatch(), "target", request).snippet,
              std::optional<std::string>("42: e3\n43: e4 target\n44: e5"));
}

TEST_F(SearchAssemblyTest, LineNumberOfEvidenceAfterCarriageReturnOnlyLines) {
    // A document whose lines end in CR alone: the evidence on line 3 must say so.
    auto hit = testing::vectorHit("proj", "mac.txt", 0.5, "needle", 0, "one\rtwo\rneedle");
    hit.evidenceStartOffset = 8;
    EXPECT_EQ(Assembler::createItem({hit, ""}, "needle", request).line, std::optional<std::int32_t>(3));
}

TEST_F(SearchAssemblyTest, PathOnlyAndFullDocumentItems) {
    request.pathOnly = true;
    DocumentSearch::Item pathOnly = Assembler::createItem(chunkMatch(), "target", request);
    // A path-only item carries an empty snippet, not an absent one, whereas body and line are
    // absent.
    EXPECT_EQ(pathOnly.snippet, std::optional<std::string>(""));
    EXPECT_EQ(pathOnly.body, std::nullopt);
    EXPECT_EQ(pathOnly.line, std::nullopt);
    EXPECT_EQ(pathOnly.docId, "@012345");
    EXPECT_EQ(pathOnly.context, "ctx");

    request.pathOnly = false;
    request.fullDocuments = true;
    auto match = testing::lexicalHit("p", "a.md", 1, "x\ny target");
    DocumentSearch::Item full = Assembler::createItem({match, ""}, "target", request);
    EXPECT_EQ(full.snippet, std::optional<std::string>(""));
    EXPECT_EQ(full.body, std::optional<std::string>("x\ny target"));
    EXPECT_EQ(full.line, std::optional<std::int32_t>(2));
    request.includeLineNumbers = true;
    EXPECT_EQ(Assembler::createItem({match, ""}, "target", request).body, std::optional<std::string>("1: x\n2: y target"));

    // Line numbers are still switched on here, yet blank evidence without a document body yields
    // an empty body with no "1: " prefix.
    match.documentBody.reset();
    match.evidenceBody = " ";
    DocumentSearch::Item empty = Assembler::createItem({match, ""}, "target", request);
    EXPECT_EQ(empty.body, std::optional<std::string>(""));
    EXPECT_EQ(empty.line, std::optional<std::int32_t>(1));
}

TEST_F(SearchAssemblyTest, BlankEvidenceFallsBackToTheDocumentBodyAndShortHashesHaveNoDocId) {
    auto hit = testing::lexicalHit("p", "a.md", 1, "a\nb target", "abc");
    hit.evidenceBody = "";
    DocumentSearch::Item item = Assembler::createItem({hit, ""}, "target", request);
    EXPECT_EQ(item.snippet, std::optional<std::string>("a\nb target"));
    EXPECT_EQ(item.line, std::optional<std::int32_t>(2));
    EXPECT_EQ(item.docId, "");
}

TEST_F(SearchAssemblyTest, KeepsTheFirstResultLimitMatchesUnlessUnlimited) {
    std::vector<DocumentSearch::Match> matches;
    // The scores are equal and the paths numbered, so finding 2.md in third place shows that input
    // order is kept.
    for (int i = 0; i < 10; ++i) matches.push_back({testing::lexicalHit("p", std::to_string(i) + ".md", 1, "x"), ""});
    request.resultLimit = 3;
    auto items = Assembler::assembleResults(matches, "x", request);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].virtualPath, "vesk://p/2.md");
    request.unlimited = true;
    request.resultLimit = 0;
    EXPECT_EQ(Assembler::assembleResults(matches, "x", request).size(), 10u);
}

}  // namespace
}  // namespace vesk::app

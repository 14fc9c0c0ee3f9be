#include "vesk/domain/search/lexical_projector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
    const char* name;
    std::string text;
    Tokens tokens;
};

void expectTokens(const TokenCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LexicalProjector::tokens(c.text), c.tokens);
    // The projection is exactly the tokens joined by single blanks.
    std::string joined;
    for (const auto& token : c.tokens) joined += (joined.empty() ? "" : " ") + token;
    EXPECT_EQ(LexicalProjector::toProjection(c.text), joined);
}

TEST(LexicalProjectorTest, SplitsIdentifiersAtCaseAndDigitBoundaries) {
    const TokenCase cases[] = {
        {"mixed identifier", "parseHTMLDocument2024v2", {"parse", "html", "document", "2024", "v", "2"}},
        {"snake, hyphen and apostrophe", "snake_case e-mail don't", {"snake", "case", "e", "mail", "don", "t"}},
        {"lower then upper", "fooBar", {"foo", "bar"}},
        {"acronym then word", "HTMLParser", {"html", "parser"}},
        {"acronym alone", "HTML", {"html"}},
        {"acronym with plural", "HTMLs", {"htm", "ls"}},
        {"letters then digits", "ab12", {"ab", "12"}},
        {"letter then digit", "x9", {"x", "9"}},
        {"digits then letters", "2024Report", {"2024", "report"}},
        {"title case words", "FooBarBaz", {"foo", "bar", "baz"}},
        {"upper snake case", "MAX_VALUE", {"max", "value"}},
        {"dotted and slashed", "a.b/c::d", {"a", "b", "c", "d"}},
        {"other decimal digits", "abc\u0663\u0664", {"abc", "\u0663\u0664"}},
        {"symbols are separators", "C++ & C#", {"c", "c"}},
        {"ampersand inside a word", "Q&A", {"q", "a"}},
        {"blanks only", "   ", {}},
        {"punctuation only", "!!!", {}},
        {"empty", "", {}},
        {"emoji", "go \U0001F680 now", {"go", "now"}},
    };
    for (const auto& c : cases) expectTokens(c);
}

TEST(LexicalProjectorTest, NormalisesToNfkcAndLowerCasesWithTheRootMapping) {
    const TokenCase cases[] = {
        {"full-width letters and digits", "\uFF21\uFF22\uFF23\uFF11\uFF12\uFF13", {"abc", "123"}},
        {"ligature", "\uFB01le", {"file"}},
        {"superscript digit becomes a digit", "x\u00B2", {"x", "2"}},
        {"circled digit", "\u2460", {"1"}},
        {"no-break space separates", "a\u00A0b", {"a", "b"}},
        {"greek", "\u0391\u0398\u0397\u039D\u0391", {"\u03B1\u03B8\u03B7\u03BD\u03B1"}},
        {"greek final sigma", "\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
        {"cyrillic", "\u041C\u041E\u0421\u041A\u0412\u0410", {"\u043C\u043E\u0441\u043A\u0432\u0430"}},
        {"accented latin", "\u00C9COLE", {"\u00E9cole"}},
        // Dotted capital I lower-cases to i plus a combining dot everywhere,
        // never to the Turkish dotless form.
        {"dotted capital I", "\u0130stanbul", {"i\u0307stanbul"}},
        {"plain capital I", "ISTANBUL", {"istanbul"}},
    };
    for (const auto& c : cases) expectTokens(c);
}

TEST(LexicalProjectorTest, KeepsCombiningMarksWithTheirBase) {
    const TokenCase cases[] = {
        {"mark at the start is dropped", "\u0301abc", {"abc"}},
        {"mark after a separator is dropped", "a \u0301b", {"a", "b"}},
        {"composable mark joins its base", "e\u0301t\u0301e", {"\u00E9t\u0301e"}},
        {"uncomposable mark stays in the word", "q\u0301", {"q\u0301"}},
        // No boundary before a mark; the case test looks past it to the base.
        {"mark inside an identifier", "fooq\u0301Bar", {"fooq\u0301", "bar"}},
        {"mark between upper case letters", "AB\u0301Cd", {"ab\u0301", "cd"}},
        {"mark between digit and letter", "12\u0301ab", {"12\u0301", "ab"}},
        {"mark after a CJK character joins its unit", "\u6771\u0301\u4EAC",
         {"\u6771\u0301", "\u4EAC", "\u6771\u0301\u4EAC"}},
        {"voiced mark composes with kana", "\u304B\u3099", {"\u304C"}},
    };
    for (const auto& c : cases) expectTokens(c);
}

TEST(LexicalProjectorTest, IndexesCjkRunsAsUnigramsBigramsAndTrigrams) {
    const TokenCase cases[] = {
        {"one han character", "\u6771", {"\u6771"}},
        {"two han characters", "\u6771\u4EAC", {"\u6771", "\u4EAC", "\u6771\u4EAC"}},
        {"three han characters", "\u6771\u4EAC\u90FD",
         {"\u6771", "\u4EAC", "\u90FD", "\u6771\u4EAC", "\u4EAC\u90FD", "\u6771\u4EAC\u90FD"}},
        {"four characters give 3n-3 tokens", "\u3042\u3044\u3046\u3048",
         {"\u3042", "\u3044", "\u3046", "\u3048", "\u3042\u3044", "\u3044\u3046", "\u3046\u3048",
          "\u3042\u3044\u3046", "\u3044\u3046\u3048"}},
        {"latin, han and digits", "Tokyo\u6771\u4EAC2024", {"tokyo", "\u6771", "\u4EAC", "\u6771\u4EAC", "2024"}},
        {"prolonged sound mark stays in the katakana run", "\u30B3\u30FC\u30D2\u30FC",
         {"\u30B3", "\u30FC", "\u30D2", "\u30FC", "\u30B3\u30FC", "\u30FC\u30D2", "\u30D2\u30FC",
          "\u30B3\u30FC\u30D2", "\u30FC\u30D2\u30FC"}},
        {"middle dot ends the run", "\u30A2\u30A4\u30FB\u30A6", {"\u30A2", "\u30A4", "\u30A2\u30A4", "\u30A6"}},
        {"hangul word", "\uD55C\uAD6D\uC5B4",
         {"\uD55C", "\uAD6D", "\uC5B4", "\uD55C\uAD6D", "\uAD6D\uC5B4", "\uD55C\uAD6D\uC5B4"}},
        {"half-width katakana becomes full width", "\uFF76\uFF80",
         {"\u30AB", "\u30BF", "\u30AB\u30BF"}},
        {"ideographic space separates runs", "\u6771\u3000\u4EAC", {"\u6771", "\u4EAC"}},
        {"latin upper case next to han is lower-cased, han is not", "ABC\u6F22DEF",
         {"abc", "\u6F22", "def"}},
    };
    for (const auto& c : cases) expectTokens(c);
}

TEST(LexicalProjectorTest, ContainsCjkLooksAtTheNormalisedText) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"abc", false},
        {"\u6771", true},
        {"abc\u3042", true},
        {"\uFF76", true},   // half-width katakana
        {"\u30FC", true},   // prolonged sound mark
        {"\u30FB", false},  // middle dot: Common script
        {"\uD55C", true},
        {"\u3000", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(LexicalProjector::containsCjk(text), expected);
    }
}

TEST(LexicalProjectorTest, TokensNeverHoldBlanksOrQuotesWhateverTheInput) {
    const std::string texts[] = {
        "He said \"hi\" \t\n to 'them'", "a\"b", "x\u2028y\u2029z", "\xFF\xFE broken utf8 \xC3",
        "col1,col2;col3|col4", "NEAR(a b) AND c OR d*", "\u201Cquoted\u201D",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        for (const auto& token : LexicalProjector::tokens(text)) {
            EXPECT_FALSE(token.empty());
            EXPECT_EQ(token.find_first_of(" \t\n\"'*(),;|"), std::string::npos) << token;
        }
    }
}

}  // namespace
}  // namespace vesk::domain

/*
 * Checks how text is cut into search tokens, both against hand-written expectations and against a
 * slow, plain version of the same rules kept here as a reference. Text is first normalised to
 * NFKC, then split into words, which are divided further and lower-cased, and into CJK runs, which
 * give overlapping groups of one to three characters. The projection must equal the tokens joined
 * by single blanks. The reference is then compared with the projector on random mixtures and on
 * nearly every assigned code point beyond ASCII.
 */
#include "vesk/domain/search/lexical_projector.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::domain {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
    const char* name;
    std::string text;
    Tokens tokens;
};

// The tokenizing rules written out plainly, one code point at a time with ICU
// for every property. The projector takes shortcuts (ASCII tables, byte ranges,
// skipped script lookups); its output must stay identical to this.
namespace reference {

bool isCjk(char32_t cp) {
    // The prolonged sound mark belongs to the Common script, so the script test below would miss
    // it and break katakana words apart.
    if (cp == 0x30FC) return true;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
    return U_SUCCESS(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                                 script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL);
}
// Covers all three mark categories. Leaving one out would make those marks act as separators in
// the middle of a word.
bool isCombining(char32_t cp) {
    const auto type = u_charType(static_cast<UChar32>(cp));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}
// Decimal digits of any script count, not just 0 to 9. Superscript and circled digits are not in
// this category, but NFKC has turned them into plain digits before this is asked.
bool isDigit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }
// The binary properties are wider than the general categories for lower and upper case letters:
// they also cover some modifier letters and letter-like symbols.
bool isLower(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE); }
bool isUpper(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE); }

// Tells whether a new piece starts at position i of a word, judged by the nearest characters on
// both sides that are not marks. A piece starts where digits meet other characters, where upper
// case follows lower, and at the last capital before a lower case letter. In "HTMLParser" that is
// the P, since L and P are capitals and "a" follows, giving "html" and "parser".
bool boundaryBefore(const std::u32string& word, std::size_t i) {
    // A mark belongs to the character before it, so it can never open a piece.
    if (isCombining(word[i])) return false;
    std::optional<char32_t> prev, next;
    // The decrement sits in the condition so that the unsigned index visits i - 1 down to 0 and
    // stops without wrapping round.
    for (std::size_t j = i; j-- > 0;) {
        if (!isCombining(word[j])) {
            prev = word[j];
            break;
        }
    }
    for (std::size_t k = i + 1; k < word.size(); ++k) {
        if (!isCombining(word[k])) {
            next = word[k];
            break;
        }
    }
    // Without a base character in front there is nothing to compare with, and prev must not be
    // read below.
    if (!prev) return false;
    if (isDigit(*prev) != isDigit(word[i])) return true;
    if (isLower(*prev) && isUpper(word[i])) return true;
    // Needs a following lower case letter, so "HTML" stays whole, while "HTMLs" splits before the
    // L into "htm" and "ls".
    return isUpper(*prev) && isUpper(word[i]) && next && isLower(*next);
}

Tokens tokens(const std::string& text) {
    Tokens out;
    // At most one of the two buffers holds text at a time, because each is flushed before the
    // other is filled. That keeps the tokens in the order of the text.
    std::u32string word, run;
    auto endWord = [&] {
        std::size_t start = 0;
        // Starts at 1, since position 0 can't be a split, and runs to the size itself so that the
        // last piece is written too. The size test comes first and so guards the access to
        // word[i]. An empty word writes nothing.
        for (std::size_t i = 1; i <= word.size(); ++i) {
            if (i == word.size() || boundaryBefore(word, i)) {
                // Lower-casing has to wait until the piece is cut, because the boundaries depend
                // on the original case. It is applied to the piece as a whole, so a capital sigma
                // at its end becomes the final form.
                out.push_back(support::toLowerRoot(support::encodeUtf8(word.substr(start, i - start))));
                start = i;
            }
        }
        word.clear();
    };
    auto endRun = [&] {
        std::vector<std::u32string> units;
        for (char32_t cp : run) {
            // Groups each character with its marks into one unit, so a group never separates them.
            // The second condition opens a unit when there is none yet, which keeps back() valid
            // even if a run begins with a mark.
            if (!isCombining(cp) || units.empty()) units.emplace_back();
            units.back().push_back(cp);
        }
        // Writes all single units, then all pairs, then all triples. Four units give 4 + 3 + 2 = 9
        // tokens, while a single unit gives just itself. The test i + width <= size avoids an
        // unsigned subtraction that would wrap on short runs.
        for (std::size_t width = 1; width <= 3; ++width) {
            for (std::size_t i = 0; i + width <= units.size(); ++i) {
                std::u32string gram;
                for (std::size_t k = i; k < i + width; ++k) gram += units[k];
                out.push_back(support::encodeUtf8(gram));
            }
        }
        run.clear();
    };
    // Normalising comes first, since it can change a character's class: half-width katakana
    // becomes full-width, and a superscript digit becomes an ordinary one.
    for (char32_t cp : support::decodeUtf8(support::nfkc(text))) {
        // Must be asked before the letter test, because CJK characters are letters as well and
        // would otherwise be collected as a word.
        if (isCjk(cp)) {
            endWord();
            run.push_back(cp);
        } else if (isCombining(cp)) {
            // A mark extends whichever buffer is open and ends neither. With both empty, at the
            // start or after a separator, it has no base and is dropped.
            if (!word.empty()) word.push_back(cp);
            else if (!run.empty()) run.push_back(cp);
        } else if (support::isLetterOrDecimalDigit(cp)) {
            endRun();
            word.push_back(cp);
        } else {
            // The order of these two calls does not matter, as at least one buffer is empty.
            endWord();
            endRun();
        }
    }
    // Text that ends without a separator still has an open word or run, which would be lost
    // without this flush.
    endWord();
    endRun();
    return out;
}

}  // namespace reference

// Checks one case through both entry points, so the token list and the joined projection can't
// drift apart.
void expectTokens(const TokenCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LexicalProjector::tokens(c.text), c.tokens);
    // The projection is exactly the tokens joined by single blanks.
    std::string joined;
    // The blank is left out only before the first token. Using joined.empty() for that works
    // because no token is itself empty, and an empty list gives an empty projection.
    for (const auto& token : c.tokens) joined += (joined.empty() ? "" : " ") + token;
    EXPECT_EQ(LexicalProjector::toProjection(c.text), joined);
}

TEST(LexicalProjectorTest, SplitsIdentifiersAtCaseAndDigitBoundaries) {
    // In "parseHTMLDocument2024v2" the cuts fall before H (lower to upper), before D (the last
    // capital before "o"), and at each change between letters and digits.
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
    // Compatibility forms are replaced before any splitting, so "x²" is read as "x2" and then cut
    // between letter and digit, and the "fi" ligature yields two plain letters.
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
    // A change between CJK and other text ends the run, so no group spans it: the two Han
    // characters between "Tokyo" and "2024" give two singles and one pair, placed between the
    // neighbouring words.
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
    // The answer has to match what tokens would treat as a run character, so half-width katakana
    // counts, while the middle dot and the ideographic space, which end a run, do not.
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

// Holds the projection as one complete string, so order and spacing are compared as written and
// not rebuilt from a token list.
struct ProjectionCase {
    const char* name;
    std::string text;
    std::string projection;
};

TEST(LexicalProjectorTest, ProjectsMixedTextsExactly) {
    // The five-character run in the tower example gives 5 + 4 + 3 = 12 tokens before "2024". The
    // last Han character follows the digits and so forms a run of its own, with a single token.
    const ProjectionCase cases[] = {
        {"ASCII identifier with acronym and digits", "parseHTTPResponse2xx", "parse http response 2 xx"},
        {"identifiers in code", "std::vector<int> v2 = getUTF8Bytes(x_1);",
         "std vector int v 2 get utf 8 bytes x 1"},
        {"Latin-1 letters keep their form", "M\u00FCller Stra\u00DFe na\u00EFve", "m\u00FCller stra\u00DFe na\u00EFve"},
        {"Latin-1 capitals are lower-cased", "CAF\u00C9 \u00C4rger\u00DCber", "caf\u00E9 \u00E4rger \u00FCber"},
        {"combining accent composes and stays in the word", "Cafe\u0301Bar", "caf\u00E9 bar"},
        {"uncomposable mark does not start a piece", "Xq\u0301Yz", "xq\u0301 yz"},
        {"CJK run with katakana and prolonged sound mark, then digits",
         "\u6771\u4EAC\u30BF\u30EF\u30FC2024\u5E74",
         "\u6771 \u4EAC \u30BF \u30EF \u30FC \u6771\u4EAC \u4EAC\u30BF \u30BF\u30EF \u30EF\u30FC "
         "\u6771\u4EAC\u30BF \u4EAC\u30BF\u30EF \u30BF\u30EF\u30FC 2024 \u5E74"},
        {"half-width katakana and sound mark become full width", "\uFF76\uFF80\uFF70",
         "\u30AB \u30BF \u30FC \u30AB\u30BF \u30BF\u30FC \u30AB\u30BF\u30FC"},
        {"hangul run then a latin word", "\uD55C\uAD6D\uC5B4Korean",
         "\uD55C \uAD6D \uC5B4 \uD55C\uAD6D \uAD6D\uC5B4 \uD55C\uAD6D\uC5B4 korean"},
        {"full-width forms need NFKC", "\uFF21\uFF22\uFF23\uFF44\uFF45\uFF46\uFF11\uFF12\uFF13", "ab cdef 123"},
        {"subscript digit after NFKC", "H\u2082O", "h 2 o"},
        {"Turkish dotted capital I, dotless small i", "D\u0130YARBAKIR \u0131l\u0131k",
         "di\u0307yarbakir \u0131l\u0131k"},
        {"Greek with final sigma", "\u039F\u0394\u039F\u03A3 \u03A3\u039F\u03A6\u039F\u03A3",
         "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03BF\u03C6\u03BF\u03C2"},
        {"Arabic-Indic digits are digits", "\u0663\u0664abc", "\u0663\u0664 abc"},
        {"ideographic number zero is Han", "\u3007\u4E00", "\u3007 \u4E00 \u3007\u4E00"},
        {"first Hangul jamo is a run character", "\u10D0\u1100", "\u10D0 \u1100"},
        {"ill-formed bytes separate", "abc\xFF" "def\xC3", "abc def"},
        {"emoji and symbols separate", "go\U0001F680now \u00A9 2024", "go now 2024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LexicalProjector::toProjection(c.text), c.projection);
        // Ties the reference to the hand-written cases: if both held the same mistake, the literal
        // projection above would still expose it.
        EXPECT_EQ(LexicalProjector::tokens(c.text), reference::tokens(c.text));
    }
}

TEST(LexicalProjectorTest, AgreesWithThePlainRulesOnRandomMixedTexts) {
    // Pieces chosen to meet every shortcut and its edge: case and digit
    // boundaries, characters that change under NFKC or lower-casing, marks
    // before and after bases, run characters next to words, ill-formed bytes.
    const std::vector<std::string> pieces = {
        "a", "z", "A", "Z", "0", "9", " ", "_", "-", "'", ".", "\t",
        "\u00E9", "\u00C9", "e\u0301", "\u0301", "\u0308", "\u20DD", "\u0903", "\u00DF", "\u0130", "\u0131",
        "\u03A3", "\u03C2", "\u00AA", "\u02B0", "\u01C5", "\u24B6", "\u2160", "\u0663", "\uFF21", "\uFF41",
        "\uFF11", "\uFB01", "\u00B2", "\u00A0", "\u6771", "\u4EAC", "\u3042", "\u3099", "\u30AB", "\u30FC",
        "\u30FB", "\uFF76", "\uFF9E", "\uD55C", "\u1100", "\u1161", "\u3007", "\u2E80", "\U00020000",
        "\U0001F680", "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80"};
    // The fixed seed makes the generator repeat its sequence, so a failure can be reproduced with
    // the same standard library. How the distributions map that sequence to numbers is left to
    // each library.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Counts pieces, not characters. Zero is included, so empty text is tried too.
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        // The text is shown escaped, since it may hold ill-formed bytes or lone marks that would
        // not print clearly.
        SCOPED_TRACE(testing::PrintToString(text));
        const Tokens expected = reference::tokens(text);
        // ASSERT ends the test at the first difference, where EXPECT could repeat one fault over
        // thousands of rounds.
        ASSERT_EQ(LexicalProjector::tokens(text), expected);
        std::string joined;
        for (const auto& token : expected) joined += (joined.empty() ? "" : " ") + token;
        ASSERT_EQ(LexicalProjector::toProjection(text), joined);
    }
}

TEST(LexicalProjectorTest, AgreesWithThePlainRulesOnEveryCodePoint) {
    // Alone and between letters of both cases, so the class, case and digit
    // properties of each assigned code point are all looked at.
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        const auto type = u_charType(static_cast<UChar32>(cp));
        // Unassigned and private use code points are passed over, and a surrogate is no character
        // that well-formed UTF-8 can hold.
        if (type == U_UNASSIGNED || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR) continue;
        std::string alone;
        support::appendUtf8(alone, cp);
        // The second text puts the character after a capital and before a capital with a lower
        // case letter behind it, so its class decides the cuts. A decimal digit gives "a", "b",
        // the digit and "cd", while a lower case letter stays with the "b".
        for (const std::string& text : {alone, "aB" + alone + "Cd"}) {
            const Tokens expected = reference::tokens(text);
            // A plain comparison, so the printed form is built only for a code point that differs,
            // not for each one in the range.
            if (LexicalProjector::tokens(text) != expected) {
                ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " in "
                              << testing::PrintToString(text);
            }
        }
        bool cjk = false;
        // One code point may normalise to several, and a single CJK character among them is enough
        // for containsCjk to be true.
        for (char32_t normal : support::decodeUtf8(support::nfkc(alone))) cjk = cjk || reference::isCjk(normal);
        if (LexicalProjector::containsCjk(alone) != cjk) {
            ADD_FAILURE() << "containsCjk of U+" << std::hex << static_cast<unsigned>(cp);
        }
    }
}

// A blank inside a token would make the joined projection read as two tokens, so blanks must be
// gone whatever the input. The samples include line and paragraph separators, curly quotes,
// operators and ill-formed UTF-8.
TEST(LexicalProjectorTest, TokensNeverHoldBlanksOrQuotesWhateverTheInput) {
    const std::string texts[] = {
        "He said \"hi\" \t\n to 'them'", "a\"b", "x\u2028y\u2029z", "\xFF\xFE broken utf8 \xC3",
        "col1,col2;col3|col4", "NEAR(a b) AND c OR d*", "\u201Cquoted\u201D",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        for (const auto& token : LexicalProjector::tokens(text)) {
            // An empty token would leave two blanks in a row in the projection, or one at its
            // start or end.
            EXPECT_FALSE(token.empty());
            EXPECT_EQ(token.find_first_of(" \t\n\"'*(),;|"), std::string::npos) << token;
        }
    }
}

}  // namespace
}  // namespace vesk::domain

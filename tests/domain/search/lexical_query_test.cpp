/*
 * Checks how LexicalQuery turns a query string into clauses, which strings it refuses and with
 * which message, and how it prints. Tables of cases drive the parsing tests: each row goes through
 * LexicalQuery::parse, and support::InvalidArgument is caught inside the loop, so a row with the
 * wrong outcome is recorded and the rows after it still run. The last two tests build a query
 * straight from clauses and fix the text form that the failure messages of the other tests print.
 */
#include "vesk/domain/search/lexical_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

using Clause = LexicalQuery::Clause;

// The two flags are phrase, then excluded. Both are bool, so a swapped pair would still compile;
// building clauses through these four helpers keeps the order in one place.
Clause term(std::string text) { return {std::move(text), false, false}; }
Clause excludedTerm(std::string text) { return {std::move(text), false, true}; }
Clause phrase(std::string text) { return {std::move(text), true, false}; }
Clause excludedPhrase(std::string text) { return {std::move(text), true, true}; }

// One accepted query with its complete clause list in query order. The lists are compared as
// vectors, so a missing, extra or reordered clause fails the row.
struct ParsedCase {
    const char* name;
    std::string query;
    std::vector<Clause> clauses;
};

// Markers become flags and leave the text: `-"a b" c` must give the text `a b` with both flags
// set, then the plain term `c`. A hyphen counts as a marker only at the start of a clause, so
// `e-mail` and `foo-` keep theirs.
TEST(LexicalQueryTest, ParsesTermsPhrasesAndExclusions) {
    const ParsedCase cases[] = {
        {"term, excluded term, phrase", "foo -bar \"baz qux\"",
         {term("foo"), excludedTerm("bar"), phrase("baz qux")}},
        {"excluded phrase then term", "-\"a b\" c", {excludedPhrase("a b"), term("c")}},
        {"phrase is stripped inside its quotes", "\"  a b \t\"", {phrase("a b")}},
        {"single-word phrase", "\"a\"", {phrase("a")}},
        {"hyphen inside a word is part of it", "e-mail", {term("e-mail")}},
        {"trailing hyphen stays in the term", "foo- bar", {term("foo-"), term("bar")}},
        {"ampersand term", "Q&A", {term("Q&A")}},
        {"case is kept in clause text", "FooBar -HTML", {term("FooBar"), excludedTerm("HTML")}},
        {"surrounding and repeated white space", " \t foo \n\n bar \r ", {term("foo"), term("bar")}},
        {"line separator is white space", "foo\u2028bar", {term("foo"), term("bar")}},
        {"query is NFKC-normalised first", "\uFB01le \uFF21\uFF22", {term("file"), term("AB")}},
        {"typographic quotes are ordinary characters", "\u201Cfoo bar\u201D",
         {term("\u201Cfoo"), term("bar\u201D")}},
        {"full-width quotation mark acts as a quote", "\uFF02foo bar\uFF02", {phrase("foo bar")}},
        {"ideographic space separates", "foo\u3000bar", {term("foo"), term("bar")}},
        {"phrase followed by white space and term", "\"a b\"\tc", {phrase("a b"), term("c")}},
        {"cjk term", "\u6771\u4EAC", {term("\u6771\u4EAC")}},
        {"phrase holding a hyphen and punctuation", "\"-x, y\"", {phrase("-x, y")}},
        {"minus inside a phrase does not exclude", "\"a -b\"", {phrase("a -b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The streamed text is evaluated only when the comparison fails, so the second parse
            // costs nothing for a passing row.
            EXPECT_EQ(LexicalQuery::parse(c.query).clauses(), c.clauses) << LexicalQuery::parse(c.query).toString();
        } catch (const support::InvalidArgument& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
}

// The query is optional because an absent query is a case of its own; it must be refused with the
// same message as an empty string.
struct RefusedCase {
    std::optional<std::string> query;
    const char* message;
};

// Where a string breaks several rules, the expected message also fixes which check wins. `--` is
// reported as a double minus and not as a marker with nothing after it, and `foo"` as a misplaced
// quote and not as an unterminated phrase.
TEST(LexicalQueryTest, RefusesWithThePreciseMessage) {
    constexpr const char* kEmpty = "Lexical query must not be empty";
    constexpr const char* kMarker = "Exclusion marker must directly precede a word or quoted phrase";
    constexpr const char* kDoubleMinus = "Query clauses must not start with '--'";
    constexpr const char* kUnterminated = "Unterminated quoted phrase";
    constexpr const char* kSeparated = "Quoted phrase must be separated from the next query clause";
    constexpr const char* kEmptyPhrase = "Quoted phrase must not be empty";
    constexpr const char* kQuote = "Quote must begin a query clause";
    // For clauses made of punctuation alone. One of them refuses the whole query, even beside a
    // good term as in `foo !!!`.
    constexpr const char* kSearchable = "Lexical query clause must contain searchable text";
    constexpr const char* kPositive = "Lexical query must contain a positive searchable term or phrase";
    const RefusedCase cases[] = {
        {std::nullopt, kEmpty},
        {"", kEmpty},
        {"   \t\n", kEmpty},
        {"\u00A0", kEmpty},  // a no-break space becomes a blank under NFKC
        {"\u3000", kEmpty},
        {"-", kMarker},
        {"foo -", kMarker},
        {"foo - bar", kMarker},
        {"-\tfoo", kMarker},
        {"--foo", kDoubleMinus},
        {"foo --bar", kDoubleMinus},
        {"--", kDoubleMinus},
        {"\"foo", kUnterminated},
        {"foo \"bar baz", kUnterminated},
        {"-\"foo", kUnterminated},
        {"\"", kUnterminated},
        {"\"foo\"bar", kSeparated},
        {"\"a\"-b", kSeparated},
        {"\"\"bar", kSeparated},  // separation is checked before emptiness
        {"\"  \"", kEmptyPhrase},
        {"\"\"", kEmptyPhrase},
        {"foo\"bar", kQuote},
        {"foo\"", kQuote},
        {"foo bar\"", kQuote},
        {"-foo\"", kQuote},
        {"!!!", kSearchable},
        {"foo !!!", kSearchable},
        {"\"!! ??\"", kSearchable},
        {"-!!!", kSearchable},  // each clause is checked before the whole query
        {"-foo", kPositive},
        {"-foo -\"a b\"", kPositive},
        {"-\"a\"", kPositive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.query));
        try {
            LexicalQuery parsed = LexicalQuery::parse(c.query);
            // Reaching this line is the failure; the printed clauses show how the refused string
            // was read instead.
            ADD_FAILURE() << "accepted as " << parsed.toString();
        } catch (const support::InvalidArgument& e) {
            // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The piece brings its own separator, so "word " repeated 256 times ends in a blank, which must
// not count as another word.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Repeating a word made ranking cost grow with the square of the count (a
// 20,000-word query ran for minutes) and many exclusions overflowed the
// full-text expression; both are refused before any index work.
TEST(LexicalQueryTest, RefusesQueriesPastItsLimitsAndAcceptsThemAtTheLimits) {
    // Each refused row passes just one limit, so the message is unambiguous: 257 phrases of six
    // characters make 1542 characters, well below 4096, and 65 exclusions with `keep` make 66
    // clauses, well below 256.
    const std::string words = "Lexical query must not have more than 256 words and phrases";
    const std::string exclusions = "Lexical query must not have more than 64 exclusions";
    const std::string characters = "Lexical query must not be longer than 4096 characters";
    // An empty refusal means that the query must be accepted.
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"256 words", repeated("word ", 256), std::nullopt},
        {"257 words", repeated("word ", 257), words},
        {"257 phrases", repeated("\"a b\" ", 257), words},
        {"64 exclusions", "keep " + repeated("-drop ", 64), std::nullopt},
        {"65 exclusions", "keep " + repeated("-drop ", 65), exclusions},
        {"4096 characters", repeated("x", 4096), std::nullopt},
        {"4097 characters", repeated("x", 4097), characters},
        {"4097 CJK characters in one clause", repeated("\u6f22", 4097), characters},
        {"white space around the query does not count", "  " + repeated("x", 4096) + "  ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            LexicalQuery::parse(c.query);
            EXPECT_FALSE(c.refusal.has_value()) << "accepted";
        } catch (const support::InvalidArgument& e) {
            // A row that should have been accepted compares the word "accepted" with the message,
            // which cannot match, so the failure shows the unexpected refusal.
            EXPECT_EQ(c.refusal.value_or("accepted"), e.what());
        }
    }
}

// The constructor takes clauses without parsing and demands at least one that is not excluded, so
// an empty list fails in the same way as a list of exclusions.
TEST(LexicalQueryTest, ConstructorDemandsAPositiveClause) {
    const std::vector<std::vector<Clause>> refused = {{}, {excludedTerm("a")}, {excludedTerm("a"), excludedPhrase("b c")}};
    for (const auto& clauses : refused) {
        try {
            LexicalQuery query(clauses);
            ADD_FAILURE() << "accepted " << query.toString();
        } catch (const support::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Lexical query must contain a positive searchable term or phrase");
        }
    }
    // The clauses themselves are not checked.
    EXPECT_EQ(LexicalQuery({excludedTerm("a"), term("")}).clauses().size(), 2u);
}

// The quotes and the minus do not come back in the text form; only the two flags tell a phrase or
// an exclusion from a plain term.
TEST(LexicalQueryTest, TextForms) {
    EXPECT_EQ(LexicalQuery::parse("foo -\"a b\"").toString(),
              "LexicalQuery[clauses=[Clause[text=foo, phrase=false, excluded=false], "
              "Clause[text=a b, phrase=true, excluded=true]]]");
}

}  // namespace
}  // namespace vesk::domain

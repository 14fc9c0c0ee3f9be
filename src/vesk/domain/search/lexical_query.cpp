/*
 * Turns a search string into a checked list of clauses, or throws InvalidArgument at the first
 * rule it breaks. LexicalQuery::parse strips, measures and normalises the input, then hands its
 * code points to Parser, whose single cursor moves from left to right, one clause at a time. The
 * constructor makes the last check, so it also covers clause lists that did not come from the
 * parser.
 */
#include "vesk/domain/search/lexical_query.hpp"

#include <algorithm>
#include <cstddef>

#include "vesk/domain/search/lexical_projector.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::domain {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

[[noreturn]] void refuse(const std::string& message) { throw support::InvalidArgument(message); }

class Parser {
public:
    explicit Parser(std::u32string text) : text_(std::move(text)) {}

    std::vector<LexicalQuery::Clause> clauses() {
        std::vector<LexicalQuery::Clause> result;
        std::size_t exclusions = 0;
        while (true) {
            while (pos_ < text_.size() && support::isWhitespace(text_[pos_])) ++pos_;
            if (pos_ >= text_.size()) return result;
            // Tested only once another clause is known to start, so 256 clauses followed by blanks
            // pass and a 257th is refused before it is parsed.
            if (result.size() == LexicalQuery::kMaxClauses) {
                refuse("Lexical query must not have more than " + std::to_string(LexicalQuery::kMaxClauses) +
                       " words and phrases");
            }
            result.push_back(clause());
            // The count rises only for excluded clauses: the 64th passes, the 65th is refused.
            if (result.back().excluded && ++exclusions > LexicalQuery::kMaxExclusions) {
                refuse("Lexical query must not have more than " + std::to_string(LexicalQuery::kMaxExclusions) +
                       " exclusions");
            }
        }
    }

private:
    // Needs pos_ on a character that is not white space and leaves it just past the clause. For
    // example, -"red fox" gives the text red fox with phrase and excluded both set.
    LexicalQuery::Clause clause() {
        LexicalQuery::Clause parsed;
        if (text_[pos_] == U'-') {
            // This look-ahead guarantees a character after the marker, so the later reads of
            // text_[pos_ + 1] and, once pos_ has moved, text_[pos_] stay in range.
            if (pos_ + 1 >= text_.size() || support::isWhitespace(text_[pos_ + 1])) {
                refuse("Exclusion marker must directly precede a word or quoted phrase");
            }
            if (text_[pos_ + 1] == U'-') refuse("Query clauses must not start with '--'");
            parsed.excluded = true;
            ++pos_;
        }
        if (text_[pos_] == U'"') {
            parsed.phrase = true;
            std::size_t close = text_.find(U'"', pos_ + 1);
            if (close == std::u32string::npos) refuse("Unterminated quoted phrase");
            if (close + 1 < text_.size() && !support::isWhitespace(text_[close + 1])) {
                refuse("Quoted phrase must be separated from the next query clause");
            }
            parsed.text = support::strip(support::encodeUtf8(text(pos_ + 1, close)));
            if (parsed.text.empty()) refuse("Quoted phrase must not be empty");
            pos_ = close + 1;
        } else {
            std::size_t end = pos_;
            while (end < text_.size() && !support::isWhitespace(text_[end])) ++end;
            std::u32string_view term = text(pos_, end);
            // A quote inside a word, as in ab"cd, is refused, while a hyphen there stays part of
            // the term.
            if (term.find(U'"') != std::u32string_view::npos) refuse("Quote must begin a query clause");
            parsed.text = support::encodeUtf8(term);
            pos_ = end;
        }
        if (LexicalProjector::tokens(parsed.text).empty()) refuse("Lexical query clause must contain searchable text");
        return parsed;
    }

    // The view points into text_, so it must not outlive the parser; from must not exceed to, or
    // the length would wrap around.
    std::u32string_view text(std::size_t from, std::size_t to) const {
        return std::u32string_view(text_).substr(from, to - from);
    }

    std::u32string text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string LexicalQuery::Clause::toString() const {
    return "Clause[text=" + text + ", phrase=" + boolText(phrase) + ", excluded=" + boolText(excluded) + "]";
}

LexicalQuery::LexicalQuery(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {
    // Reads the member because the parameter has been moved from. An empty list is refused too,
    // since any_of is false for it.
    bool anyPositive = std::any_of(clauses_.begin(), clauses_.end(), [](const Clause& c) { return !c.excluded; });
    if (!anyPositive) refuse("Lexical query must contain a positive searchable term or phrase");
}

LexicalQuery LexicalQuery::parse(std::optional<std::string_view> query) {
    const std::string stripped = support::strip(query.value_or(std::string_view()));
    // Counted before normalising, which costs in proportion to the length.
    if (support::decodeUtf8(stripped).size() > kMaxCharacters) {
        refuse("Lexical query must not be longer than " + std::to_string(kMaxCharacters) + " characters");
    }
    // Normalising before parsing lets compatibility forms act as syntax: a full-width quotation
    // mark becomes a plain quote and an ideographic space separates clauses.
    std::string normalized = support::nfkc(stripped);
    if (support::isBlank(normalized)) refuse("Lexical query must not be empty");
    return LexicalQuery(Parser(support::decodeUtf8(normalized)).clauses());
}

std::string LexicalQuery::toString() const {
    std::string text = "LexicalQuery[clauses=[";
    for (std::size_t i = 0; i < clauses_.size(); ++i) {
        if (i > 0) text += ", ";
        text += clauses_[i].toString();
    }
    return text + "]]";
}

}  // namespace vesk::domain

// LexicalQuery: the small language of lexical search (words, "quoted phrases",
// a leading "-" that excludes), parsed into clauses or refused with a precise
// message. Immutable values and a pure parser; safe on every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::domain {

class LexicalQuery {
public:
    struct Clause {
        // A term as written (NFKC of the whole query), or a phrase's inner text
        // stripped of white space at both ends.
        std::string text;
        bool phrase = false;
        bool excluded = false;

        std::string toString() const;  // Clause[text=..., phrase=..., excluded=...]
        bool operator==(const Clause& other) const = default;
    };

    // Limits that keep every query quick to answer: ranking costs grow with the
    // square of the clause count, and the full-text engine nests exclusions one
    // level deep each. A pasted paragraph stays well inside them.
    static constexpr std::size_t kMaxCharacters = 4096;
    static constexpr std::size_t kMaxClauses = 256;
    static constexpr std::size_t kMaxExclusions = 64;

    // Throws support::InvalidArgument unless at least one clause is not excluded.
    explicit LexicalQuery(std::vector<Clause> clauses);

    // Throws support::InvalidArgument with the message naming what is wrong; an
    // absent query counts as empty.
    static LexicalQuery parse(std::optional<std::string_view> query);

    const std::vector<Clause>& clauses() const { return clauses_; }
    std::string toString() const;  // LexicalQuery[clauses=[Clause[...], ...]]

    bool operator==(const LexicalQuery& other) const = default;

private:
    std::vector<Clause> clauses_;
};

}  // namespace vesk::domain

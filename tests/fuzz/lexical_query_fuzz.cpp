// Feeds arbitrary bytes to the lexical query parser: it either refuses with one
// of its own messages or returns clauses that keep every promise the index
// queries build on (searchable text, no quotes, terms without white space,
// stripped phrases, NFKC texts, at least one positive clause).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/domain/search/lexical_projector.hpp"
#include "vesk/domain/search/lexical_query.hpp"
#include "vesk/support/errors.hpp"

using namespace vesk;

namespace {

// Compares whole messages, so rewording a refusal in the parser or adding one makes the fuzzer
// abort until this list is updated to match.
bool isKnownRefusal(const char* message) {
    static const char* const kMessages[] = {
        "Lexical query must not be empty",
        "Exclusion marker must directly precede a word or quoted phrase",
        "Query clauses must not start with '--'",
        "Unterminated quoted phrase",
        "Quoted phrase must be separated from the next query clause",
        "Quoted phrase must not be empty",
        "Quote must begin a query clause",
        "Lexical query clause must contain searchable text",
        "Lexical query must contain a positive searchable term or phrase",
        "Lexical query must not have more than 256 words and phrases",
        "Lexical query must not have more than 64 exclusions",
        "Lexical query must not be longer than 4096 characters",
    };
    // strcmp compares the characters; == on these pointers would compare addresses.
    return std::any_of(std::begin(kMessages), std::end(kMessages),
                       [&](const char* known) { return std::strcmp(known, message) == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The checks inside this block abort instead of throwing, so a broken promise cannot be
    // mistaken for a refusal. An exception of an unrelated type is not caught and ends the run as
    // a crash.
    try {
        const domain::LexicalQuery query = domain::LexicalQuery::parse(text);
        const auto& clauses = query.clauses();
        fuzz::check(std::any_of(clauses.begin(), clauses.end(), [](const auto& c) { return !c.excluded; }),
                    "no positive clause", std::string(text));
        for (const auto& clause : clauses) {
            // Asks the tokenizer instead of testing for an empty string, because text can have
            // characters and still yield no tokens.
            fuzz::check(!domain::LexicalProjector::tokens(clause.text).empty(), "clause without tokens", clause.text);
            fuzz::check(clause.text.find('"') == std::string::npos, "quote in clause", clause.text);
            // NFKC is idempotent, so normalising text that is already normalised must change
            // nothing.
            fuzz::check(support::nfkc(clause.text) == clause.text, "clause text not in NFKC", clause.text);
            if (clause.phrase) {
                // A phrase may hold white space between its words but not at its ends, while a
                // single term may hold none at all.
                fuzz::check(support::strip(clause.text) == clause.text, "phrase not stripped", clause.text);
            } else {
                fuzz::check(!fuzz::holdsWhitespace(clause.text), "white space in term", clause.text);
            }
        }
    } catch (const support::InvalidArgument& refused) {
        fuzz::check(isKnownRefusal(refused.what()), "unknown refusal", refused.what());
    }
    return 0;
}

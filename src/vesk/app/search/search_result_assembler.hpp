// SearchResultAssembler: turns ranked matches into result items (best line,
// snippet of up to three lines, document line number, full bodies or paths
// only) and owns the term helpers that hybrid search shares for evidence
// choice. Pure functions; safe on every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/search/document_search.hpp"

namespace vesk::app::SearchResultAssembler {

// The outcome of the snippet cut; line numbers count from 1 within the evidence.
struct Snippet {
    std::int32_t startLine = 1;
    std::int32_t matchLine = 1;
    std::string text;

    std::string toString() const;  // Snippet[startLine=..., matchLine=..., text=...]
    bool operator==(const Snippet&) const = default;
};

// One item per match, the first `resultLimit` unless the request is unlimited.
std::vector<DocumentSearch::Item> assembleResults(const std::vector<DocumentSearch::Match>& matches,
                                                  const std::string& displayQuery,
                                                  const DocumentSearch::Request& request);
DocumentSearch::Item createItem(const DocumentSearch::Match& match, const std::string& displayQuery,
                                const DocumentSearch::Request& request);
DocumentSearch::Item item(const SearchHit& hit, const std::string& context,
                          std::optional<std::string> snippet, std::optional<std::string> body,
                          std::optional<std::int32_t> line);

Snippet buildSnippet(const std::optional<std::string>& text, const std::optional<std::string>& query,
                     const std::optional<std::string>& intent, const std::optional<std::string>& context);
// The line (from 1) at a UTF-16 offset: 1 plus the line breaks before it,
// counted the way snippets split lines (CRLF once; LF, CR, VT, FF, NEL,
// U+2028, U+2029 once each).
std::int32_t findLineNumberAtOffset(const std::optional<std::string>& text, std::int32_t offset);
// Terms of the query's non-excluded clauses; the whole text's terms when it
// is not valid lexical syntax.
std::vector<std::string> positiveSearchTerms(const std::optional<std::string>& query);
std::vector<std::string> searchTerms(const std::optional<std::string>& text);
// NFKC, then locale-independent lower case; "" for an absent text.
std::string normalize(const std::optional<std::string>& text);
// weight × the number of terms found in the line as substrings.
double matchingTermScore(const std::string& normalizedLine, const std::vector<std::string>& terms, double weight);
// A cut position at most `limit` UTF-16 units in that never splits a surrogate pair.
std::int32_t safeBoundary(const std::string& text, std::int32_t limit);

}  // namespace vesk::app::SearchResultAssembler

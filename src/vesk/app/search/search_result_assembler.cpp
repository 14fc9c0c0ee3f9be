/*
 * Turns ranked matches into the items a search shows. The lists of query and intent terms are
 * built once per search and handed to the item builder, which picks an evidence text, has the
 * snippet cutter find its best-scoring line, and shifts the cutter's relative line numbers into
 * document lines. Terms and text lines pass through the same normalization, which is what lets a
 * plain substring search compare them. No state is kept between calls.
 */
#include "vesk/app/search/search_result_assembler.hpp"

#include <algorithm>

#include "vesk/app/common/display_format.hpp"
#include "vesk/domain/search/lexical_query.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/json.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app::SearchResultAssembler {

namespace {

// One query term outweighs three intent terms (1.0 against 0.9), but four intent terms (1.2)
// outweigh it. Context only nudges the choice.
constexpr double kQueryWeight = 1.0;
constexpr double kIntentWeight = 0.3;
constexpr double kContextWeight = 0.15;
constexpr std::size_t kSnippetLines = 3;
constexpr std::int32_t kMaxSnippetLength = 500;
// Leaves three units for the "..." that follows a cut, so 497 + 3 stays within kMaxSnippetLength.
constexpr std::int32_t kCutLength = 497;

// Only ASCII separators are tested, and bytes of multi-byte UTF-8 characters never equal them.
// Text that went through NFKC already has its no-break spaces turned into plain ones.
bool isTermSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (isTermSeparator(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // piece is collected. Runs of separators produce no empty pieces.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// The terms of a search's query and intent, the same for every item it shows.
struct QueryTerms {
    std::vector<std::string> query;
    std::vector<std::string> intent;

    // Only the query goes through the lexical parser, so words it excludes earn no score. The
    // intent is plain text and contributes all its words.
    QueryTerms(const std::optional<std::string>& displayQuery, const std::optional<std::string>& intentText)
        : query(positiveSearchTerms(displayQuery)), intent(searchTerms(intentText)) {}
};

DocumentSearch::Item itemOf(const DocumentSearch::Match& match, const QueryTerms& terms,
                            const DocumentSearch::Request& request);
Snippet snippetOf(const std::optional<std::string>& text, const QueryTerms& terms,
                  const std::optional<std::string>& context);

}  // namespace

std::string Snippet::toString() const {
    return "Snippet[startLine=" + std::to_string(startLine) + ", matchLine=" + std::to_string(matchLine) +
           ", text=" + text + "]";
}

std::vector<DocumentSearch::Item> assembleResults(const std::vector<DocumentSearch::Match>& matches,
                                                  const std::string& displayQuery,
                                                  const DocumentSearch::Request& request) {
    std::size_t count = matches.size();
    // The limit is raised to at least 0 before the cast, because a negative one would become a
    // huge unsigned count. With four matches, a limit of 10 gives four items and a limit of -1
    // gives none.
    if (!request.unlimited) count = std::min(count, static_cast<std::size_t>(std::max(request.resultLimit, 0)));
    std::vector<DocumentSearch::Item> items;
    items.reserve(count);
    const QueryTerms terms(displayQuery, request.intent);
    for (std::size_t i = 0; i < count; ++i) items.push_back(itemOf(matches[i], terms, request));
    return items;
}

// Parses the query on every call. For a list of matches, assembleResults shares one set of terms
// instead.
DocumentSearch::Item createItem(const DocumentSearch::Match& match, const std::string& displayQuery,
                                const DocumentSearch::Request& request) {
    return itemOf(match, QueryTerms(displayQuery, request.intent), request);
}

namespace {

DocumentSearch::Item itemOf(const DocumentSearch::Match& match, const QueryTerms& terms,
                            const DocumentSearch::Request& request) {
    const SearchHit& hit = match.hit;
    // Path-only items skip all snippet work. Their snippet is present but empty, while body and
    // line are absent.
    if (request.pathOnly) return item(hit, match.context, std::string(), std::nullopt, std::nullopt);

    std::string evidence;
    if (!support::isBlank(hit.evidenceBody)) {
        evidence = hit.evidenceBody;
    } else if (hit.documentBody) {
        evidence = *hit.documentBody;
    }
    Snippet snippet = snippetOf(evidence, terms, match.context);
    std::int32_t baseLine = hit.evidenceStartOffset ? findLineNumberAtOffset(hit.documentBody, *hit.evidenceStartOffset) : 1;
    std::int32_t line = baseLine + snippet.matchLine - 1;

    // The snippet is left empty and the body is numbered from 1, since it starts at the top of the
    // document. The line still points at the best match.
    if (request.fullDocuments) {
        std::string body = request.includeLineNumbers ? DisplayFormat::lineNumbers(hit.documentBody, 1)
                                                      : hit.documentBody.value_or(std::string());
        return item(hit, match.context, std::string(), std::move(body), line);
    }
    std::string text = request.includeLineNumbers
                           ? DisplayFormat::lineNumbers(snippet.text, baseLine + snippet.startLine - 1)
                           : std::move(snippet.text);
    return item(hit, match.context, std::move(text), std::nullopt, line);
}

}  // namespace

DocumentSearch::Item item(const SearchHit& hit, const std::string& context,
                          std::optional<std::string> snippet, std::optional<std::string> body,
                          std::optional<std::int32_t> line) {
    DocumentSearch::Item result;
    result.docId = docId(hit.contentHash).value_or(std::string());
    result.virtualPath = hit.virtualPath();
    result.title = hit.title;
    result.score = hit.score;
    result.snippet = std::move(snippet);
    result.body = std::move(body);
    result.line = line;
    result.context = context;
    return result;
}

Snippet buildSnippet(const std::optional<std::string>& text, const std::optional<std::string>& query,
                     const std::optional<std::string>& intent, const std::optional<std::string>& context) {
    return snippetOf(text, QueryTerms(query, intent), context);
}

namespace {

Snippet snippetOf(const std::optional<std::string>& text, const QueryTerms& terms,
                  const std::optional<std::string>& context) {
    if (support::isBlank(text)) return Snippet{1, 1, std::string()};
    // Context belongs to a single match, so its terms are built here and not kept in the shared
    // QueryTerms.
    const std::vector<std::string> contextTerms = searchTerms(context);
    const std::vector<std::string> lines = DisplayFormat::splitLines(*text);

    std::size_t best = 0;
    double bestScore = 0.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string normalized = normalize(lines[i]);
        double score = matchingTermScore(normalized, terms.query, kQueryWeight) +
                       matchingTermScore(normalized, terms.intent, kIntentWeight) +
                       matchingTermScore(normalized, contextTerms, kContextWeight);
        // The strict comparison keeps the earliest of equally good lines. If nothing matches, best
        // stays 0 and the snippet opens the text.
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    // One line of lead-in goes before the match, and the test for 0 keeps the unsigned index from
    // wrapping. For best 4 in a long text, indexes 3 to 5 are taken, giving startLine 4 and
    // matchLine 5. If index 4 is the last line, only two lines are taken.
    std::size_t start = best == 0 ? 0 : best - 1;
    std::size_t end = std::min(lines.size(), start + kSnippetLines);
    std::string joined;
    for (std::size_t i = start; i < end; ++i) {
        if (i > start) joined += '\n';
        joined += lines[i];
    }
    // Lengths are UTF-16 units, not bytes. Exactly 500 units stay whole, while 501 are cut to 497
    // plus the dots, or to 496 plus the dots when a surrogate pair sits on the cut.
    if (support::utf16Length(joined) > static_cast<std::size_t>(kMaxSnippetLength)) {
        joined = support::utf16Prefix(joined, static_cast<std::size_t>(safeBoundary(joined, kCutLength))) + "...";
    }
    return Snippet{static_cast<std::int32_t>(start + 1), static_cast<std::int32_t>(best + 1), std::move(joined)};
}

}  // namespace

std::int32_t findLineNumberAtOffset(const std::optional<std::string>& text, std::int32_t offset) {
    if (!text || offset < 1) return 1;
    std::int32_t line = 1;
    std::size_t units = 0;
    bool afterCarriageReturn = false;
    for (char32_t cp : support::decodeUtf8(*text)) {
        // Stops at the first character at or past the offset, so a break standing there is not
        // counted. An offset beyond the end counts every break in the text.
        if (units >= static_cast<std::size_t>(offset)) break;
        units += cp > 0xFFFF ? 2 : 1;
        bool lineFeedOfPair = cp == U'\n' && afterCarriageReturn;
        afterCarriageReturn = cp == U'\r';
        if (lineFeedOfPair) continue;
        if (cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            ++line;
        }
    }
    return line;
}

std::vector<std::string> positiveSearchTerms(const std::optional<std::string>& query) {
    if (support::isBlank(query)) return {};
    try {
        domain::LexicalQuery parsed = domain::LexicalQuery::parse(std::string_view(*query));
        std::vector<std::string> terms;
        for (const auto& clause : parsed.clauses()) {
            if (clause.excluded) continue;
            // A clause of several words is broken into single terms, so its words score
            // separately.
            for (std::string& term : searchTerms(clause.text)) terms.push_back(std::move(term));
        }
        return terms;
    } catch (const support::InvalidArgument&) {
        // In this fallback the exclusion syntax has no meaning, so a word behind a minus sign
        // becomes an ordinary term.
        return searchTerms(query);
    }
}

std::vector<std::string> searchTerms(const std::optional<std::string>& text) {
    if (support::isBlank(text)) return {};
    std::vector<std::string> terms;
    // Quotes vanish and hyphens split words, so "Full-Text" in quotes gives full and text.
    // Repeated words are kept, and each copy adds to a line's score.
    for (const std::string& piece : splitAtSpaces(normalize(text))) {
        std::string cleaned;
        for (char c : piece) {
            if (c == '"') continue;
            cleaned += c == '-' ? ' ' : c;
        }
        for (std::string& term : splitAtSpaces(cleaned)) {
            if (!support::isBlank(term)) terms.push_back(std::move(term));
        }
    }
    return terms;
}

std::string normalize(const std::optional<std::string>& text) {
    if (!text) return std::string();
    return support::toLowerRoot(support::nfkc(*text));
}

double matchingTermScore(const std::string& normalizedLine, const std::vector<std::string>& terms, double weight) {
    int found = 0;
    for (const std::string& term : terms) {
        // A term counts once per line however often it occurs there, and it also matches inside
        // longer words: art is found in cartridge.
        if (normalizedLine.find(term) != std::string::npos) ++found;
    }
    return weight * found;
}

std::int32_t safeBoundary(const std::string& text, std::int32_t limit) {
    const auto length = static_cast<std::int32_t>(support::utf16Length(text));
    std::int32_t position = std::min(length, limit);
    // Zero, a negative limit and the end of the text need no check, since no pair can be split
    // there.
    if (position <= 0 || position == length) return position;
    // The position splits a supplementary character when the prefix of that
    // many units ends one unit short.
    std::size_t bytes = support::utf16OffsetToByteOffset(text, static_cast<std::size_t>(position));
    auto reached = static_cast<std::int32_t>(support::byteOffsetToUtf16Offset(text, bytes));
    return reached < position ? position - 1 : position;
}

}  // namespace vesk::app::SearchResultAssembler

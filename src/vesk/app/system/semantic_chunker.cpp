#include "vesk/app/system/semantic_chunker.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

using Offset = std::int64_t;

constexpr const char* kRemediation = "Run `vesk sync`, then retry.";

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The characters of "\s" in the heading expression.
bool isPatternSpace(char16_t unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == 0x0B || unit == u'\f' || unit == u'\r';
}

// A single line terminator, before which "$" still matches at the end of a line text.
bool isOneLineTerminator(std::u16string_view rest) {
    if (rest == u"\r\n") return true;
    return rest.size() == 1 &&
           (rest[0] == u'\n' || rest[0] == u'\r' || rest[0] == 0x0085 || rest[0] == 0x2028 || rest[0] == 0x2029);
}

std::size_t leadingSpaces(std::u16string_view line) {
    std::size_t spaces = 0;
    while (spaces < line.size() && spaces < 4 && line[spaces] == u' ') ++spaces;
    return spaces;
}

// "^ {0,3}#{1,6}(?:\s|$)"
bool isHeadingLine(std::u16string_view line) {
    const std::size_t spaces = leadingSpaces(line);
    if (spaces > 3) return false;
    std::size_t hashes = 0;
    while (spaces + hashes < line.size() && line[spaces + hashes] == u'#') ++hashes;
    if (hashes < 1 || hashes > 6) return false;
    const std::u16string_view rest = line.substr(spaces + hashes);
    return rest.empty() || isPatternSpace(rest[0]) || isOneLineTerminator(rest);
}

// "^ {0,3}`{3,}"
bool isFenceLine(std::u16string_view line) {
    const std::size_t spaces = leadingSpaces(line);
    if (spaces > 3) return false;
    std::size_t ticks = 0;
    while (spaces + ticks < line.size() && line[spaces + ticks] == u'`') ++ticks;
    return ticks >= 3;
}

bool isBlankLine(std::u16string_view line) {
    // Every white-space character of the product's set lies in the BMP, so a
    // surrogate unit is never white space.
    return std::all_of(line.begin(), line.end(), [](char16_t unit) { return support::isWhitespace(unit); });
}

[[noreturn]] void fail(const char* message) {
    throw AppException(AppError::Code::OPERATION_FAILED, message, kRemediation);
}

// One planning run over one body: the measurements and cut rules.
class Planner {
public:
    Planner(SearchModels& models, std::u16string_view body, std::int32_t budget)
        : models_(models),
          body_(body),
          length_(static_cast<Offset>(body.size())),
          budget_(budget),
          window_(3 * static_cast<Offset>(budget)),
          overlapLimit_(std::clamp(budget / 10, 1, SemanticChunker::kMaxOverlapTokens)),
          structure_(SemanticChunker::analyzeStructure(body)) {}

    std::vector<ChunkWrite> run() {
        std::vector<ChunkWrite> chunks;
        Offset start = 0;
        Offset previousEnd = 0;
        while (previousEnd < length_) {
            const Offset fitEnd = fit(start, std::min(length_, start + window_));
            Offset end = 0;
            bool strong = false;
            bool decided = false;
            if (const std::optional<SemanticChunker::Range> fence = containing(fitEnd)) {
                if (fence->start > start) {
                    end = fence->start;
                    strong = decided = true;
                } else if (tokens(start, fence->end) <= budget_) {
                    end = fence->end;
                    strong = decided = true;
                }
            }
            if (!decided) {
                if (fitEnd >= length_) {
                    end = length_;
                } else {
                    const Offset lower = std::max(previousEnd + 1, start + (fitEnd - start) / 2);
                    if (const std::optional<SemanticChunker::Boundary> boundary = preferred(lower, fitEnd)) {
                        end = boundary->offset;
                        strong = boundary->priority >= SemanticChunker::kParagraphPriority;
                    } else {
                        end = fitEnd;
                    }
                }
            }
            if (end <= previousEnd && start < previousEnd) {
                // The shrink from an overlap start can stop at or before the
                // previous end when the text ahead is dense; that is no reason
                // to give up the document: this chunk starts at the previous
                // end instead, without overlap, where any fit passes it.
                start = previousEnd;
                continue;
            }
            if (end <= previousEnd || end <= start) fail("Could not find a token-safe document chunk boundary.");
            ChunkWrite chunk;
            chunk.index = static_cast<int>(chunks.size());
            chunk.charStartOffset = static_cast<int>(start);
            chunk.charEndOffset = static_cast<int>(end);
            chunk.body = support::fromUtf16Units(slice(start, end));
            chunk.tokenCount = models_.countTokens(chunk.body);
            chunks.push_back(std::move(chunk));
            if (end < length_) start = strong ? end : overlapStart(start, end);
            previousEnd = end;
        }
        return chunks;
    }

private:
    std::u16string_view slice(Offset start, Offset end) const {
        return body_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }

    std::int32_t tokens(Offset start, Offset end) const {
        return models_.countTokens(support::fromUtf16Units(slice(start, end)));
    }

    bool splitsPair(Offset offset) const {
        return offset >= 1 && offset < length_ && isHighSurrogate(body_[static_cast<std::size_t>(offset - 1)]) &&
               isLowSurrogate(body_[static_cast<std::size_t>(offset)]);
    }
    Offset safeEnd(Offset offset) const { return splitsPair(offset) ? offset - 1 : offset; }
    Offset safeStart(Offset offset) const { return splitsPair(offset) ? offset + 1 : offset; }

    // The longest end from `start` up to `limit` whose slice fits the budget,
    // found by shrinking in proportion to the excess.
    Offset fit(Offset start, Offset limit) const {
        Offset end = safeEnd(limit);
        std::int64_t count = tokens(start, end);
        while (count > budget_) {
            const Offset proposal = start + std::max<Offset>(1, (end - start) * budget_ / count);
            const Offset candidate = safeEnd(std::min(end - 1, proposal));
            if (candidate <= start) fail("Could not fit one document character in the embedding model context.");
            end = candidate;
            count = tokens(start, end);
        }
        return end;
    }

    // Fences are disjoint and in body order, and boundary offsets never
    // decrease, so both searches start with a binary search: a long body has
    // many lines, and every chunk searches again.
    std::optional<SemanticChunker::Range> containing(Offset offset) const {
        const auto& fences = structure_.fences;
        auto after =
            std::upper_bound(fences.begin(), fences.end(), offset,
                             [](Offset value, const SemanticChunker::Range& fence) { return value <= fence.start; });
        if (after == fences.begin()) return std::nullopt;
        const SemanticChunker::Range& fence = *std::prev(after);
        if (offset < fence.end) return fence;
        return std::nullopt;
    }

    // The strongest boundary in [lower, upper]; the later one among equals.
    std::optional<SemanticChunker::Boundary> preferred(Offset lower, Offset upper) const {
        const auto& boundaries = structure_.boundaries;
        auto first = std::lower_bound(
            boundaries.begin(), boundaries.end(), lower,
            [](const SemanticChunker::Boundary& boundary, Offset value) { return boundary.offset < value; });
        std::optional<SemanticChunker::Boundary> best;
        for (auto it = first; it != boundaries.end() && it->offset <= upper; ++it) {
            if (!best || it->priority >= best->priority) best = *it;
        }
        return best;
    }

    // Where the chunk after a weak cut begins: a tail of the last chunk of at
    // most the overlap limit, moved to a line start inside it when there is one.
    Offset overlapStart(Offset start, Offset end) const {
        Offset candidate = safeStart(end - std::max<Offset>(1, (end - start) / 10));
        while (candidate < end) {
            if (tokens(candidate, end) <= overlapLimit_) break;
            candidate = safeStart(candidate + std::max<Offset>(1, (end - candidate) / 3));
        }
        Offset snapped = candidate;
        // Only a line feed before end - 1 can move the start, so the search stops there.
        for (Offset i = candidate; i + 1 < end; ++i) {
            if (body_[static_cast<std::size_t>(i)] == u'\n') {
                snapped = i + 1;
                break;
            }
        }
        return snapped > start ? std::min(end, snapped) : end;
    }

    SearchModels& models_;
    std::u16string_view body_;
    Offset length_;
    std::int32_t budget_;
    Offset window_;
    std::int32_t overlapLimit_;
    SemanticChunker::Structure structure_;
};

}  // namespace

SemanticChunker::SemanticChunker(SearchModels* searchModels)
    : searchModels_(searchModels ? *searchModels : throw support::MissingValue("searchModels")) {}

std::vector<ChunkWrite> SemanticChunker::plan(std::string_view body, const SearchModels::EmbeddingMetadata& metadata) const {
    if (support::isBlank(body)) return {};
    const std::int32_t budget = std::min(metadata.maxInputTokens - kReservedTokens, kTokenTarget);
    if (budget < 1) throw support::InvalidArgument("The embedding model input limit leaves no chunk budget");
    const std::u16string units = support::toUtf16Units(body);
    return Planner(searchModels_, units, budget).run();
}

std::string SemanticChunker::recipeId(const SearchModels::EmbeddingMetadata& metadata) {
    return domain::RecipeId::of(
        {"chunk.semantic", "v1", metadata.tokenizerRecipeId, "target=" + std::to_string(kTokenTarget),
         "reserved=" + std::to_string(kReservedTokens), "max_input=" + std::to_string(metadata.maxInputTokens),
         "boundaries=heading-fence-paragraph-line", "overlap=weak-only-max96"});
}

SemanticChunker::Structure SemanticChunker::analyzeStructure(std::u16string_view body) {
    Structure structure;
    const auto length = static_cast<std::int32_t>(body.size());
    std::int32_t fenceStart = -1;  // the open fence's first line, -1 outside a fence
    std::int32_t lineStart = 0;
    while (lineStart < length) {
        const std::size_t feed = body.find(u'\n', static_cast<std::size_t>(lineStart));
        const std::int32_t lineEnd = feed == std::u16string_view::npos ? length : static_cast<std::int32_t>(feed);
        const std::int32_t next = feed == std::u16string_view::npos ? length : lineEnd + 1;
        std::u16string_view line =
            body.substr(static_cast<std::size_t>(lineStart), static_cast<std::size_t>(lineEnd - lineStart));
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        if (fenceStart < 0) {
            if (isFenceLine(line)) {
                structure.boundaries.push_back({lineStart, kFencePriority});
                fenceStart = lineStart;
            } else {
                if (isHeadingLine(line)) structure.boundaries.push_back({lineStart, kHeadingPriority});
                structure.boundaries.push_back({next, isBlankLine(line) ? kParagraphPriority : kLinePriority});
            }
        } else if (isFenceLine(line)) {
            structure.fences.push_back({fenceStart, next});
            structure.boundaries.push_back({next, kFencePriority});
            fenceStart = -1;
        }
        lineStart = next;
    }
    if (fenceStart >= 0) structure.fences.push_back({fenceStart, length});
    return structure;
}

}  // namespace vesk::app

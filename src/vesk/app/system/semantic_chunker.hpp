// SemanticChunker: cuts one content body into the chunks the embedding phase
// stores and embeds. Every chunk fits the token budget as the embedding
// model's own tokenizer counts it; cuts prefer headings, code fences,
// paragraph ends and line ends, and only a cut inside running text repeats a
// short overlap. Offsets are UTF-16 code units of the body. The chunker holds
// no mutable state, so one instance may serve several threads as far as the
// model client allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/index_records.hpp"
#include "vesk/app/ports/search_models.hpp"

namespace vesk::app {

class SemanticChunker {
public:
    static constexpr std::int32_t kTokenTarget = 900;
    static constexpr std::int32_t kReservedTokens = 128;
    static constexpr std::int32_t kMaxOverlapTokens = 96;

    static constexpr std::int32_t kLinePriority = 0;
    static constexpr std::int32_t kParagraphPriority = 1;
    static constexpr std::int32_t kFencePriority = 2;
    static constexpr std::int32_t kHeadingPriority = 3;

    // A place where a chunk may end: just before `offset`.
    struct Boundary {
        std::int32_t offset = 0;
        std::int32_t priority = 0;
        bool operator==(const Boundary&) const = default;
    };

    // A fenced code block from the first character of its opening line to just
    // after its closing line (or the end of the body when it never closes).
    struct Range {
        std::int32_t start = 0;
        std::int32_t end = 0;
        bool operator==(const Range&) const = default;
    };

    // Boundaries in the order found (offsets never decrease) and the fences in body order.
    struct Structure {
        std::vector<Boundary> boundaries;
        std::vector<Range> fences;
        bool operator==(const Structure&) const = default;
    };

    // The model client is required (MissingValue "searchModels").
    explicit SemanticChunker(SearchModels* searchModels);

    // The chunks of `body` in order, indexes 0, 1, 2 …; none for a blank body
    // (and then no model request). The caller has refused models whose input
    // limit is kReservedTokens or less. A body that cannot be cut within the
    // budget is OPERATION_FAILED; token-count failures pass through unchanged.
    std::vector<ChunkWrite> plan(std::string_view body, const SearchModels::EmbeddingMetadata& metadata) const;

    // Names the tokenizer, the budget constants and the cut rules; no model request.
    static std::string recipeId(const SearchModels::EmbeddingMetadata& metadata);

    // One pass over the body's lines: headings, fences, blank and other lines.
    static Structure analyzeStructure(std::u16string_view body);

private:
    SearchModels& searchModels_;
};

}  // namespace vesk::app

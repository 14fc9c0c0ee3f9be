// EmbeddingGeneration: the embed phase of a sync and the service behind
// `vesk system embed`. It checks that the embedding model fits the index,
// empties the semantic tables when the way chunks and vectors are made has
// changed, cuts every unchunked ready content, and embeds every chunk of a
// ready document that lacks its embedding, 32 chunks per request; both work
// lists are read a page at a time, so memory does not grow with the index. A
// slice the model cannot embed is logged, reported on the progress line and
// skipped; a chunk whose input alone is too long for the model is skipped by
// itself.
//
// A container singleton without state between calls. One call runs on the
// caller's thread, which holds the workspace write lock; token counts run on
// a few helper threads and overlap the previous slice's embedding request,
// but everything stored, reported and logged follows the order of the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vesk/app/common/progress_event.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/app/ports/semantic_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/operation_report.hpp"
#include "vesk/app/system/semantic_chunker.hpp"
#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::app {

class EmbeddingGeneration {
public:
    using ProgressListener = std::function<void(const ProgressEvent&)>;
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    static constexpr std::int32_t kRequiredDimensions = 768;
    // The model must take more than the chunker's reserve of tokens.
    static constexpr std::int32_t kMinimumInputTokens = SemanticChunker::kReservedTokens + 1;
    static constexpr std::size_t kChunksPerRequest = 32;
    // Token-count requests in flight at once; the model client is thread-safe.
    static constexpr std::size_t kDefaultCountingThreads = 4;
    // Work items read from the index at a time: bodies to chunk, or chunks to embed.
    static constexpr std::size_t kDefaultWorkPageSize = 256;

    // One chunk on its way to the model: the exact text sent and its token count.
    struct EmbeddingInput {
        EmbeddingWork work;
        std::string text;
        std::int32_t tokenCount = 0;
        bool operator==(const EmbeddingInput&) const = default;
    };

    // Each collaborator is required (MissingValue "configStore",
    // "workspaceIndex" or "searchModels"); an empty clock means the steady
    // clock; 0 counting threads counts on the calling thread only; a page
    // size of 0 counts as 1.
    EmbeddingGeneration(const ConfigStore* configStore, SemanticIndex* workspaceIndex, SearchModels* searchModels,
                        Clock clock = {}, std::size_t countingThreads = kDefaultCountingThreads,
                        std::size_t workPageSize = kDefaultWorkPageSize);
    EmbeddingGeneration(const EmbeddingGeneration&) = delete;
    EmbeddingGeneration& operator=(const EmbeddingGeneration&) = delete;

    // Loads the configuration file, then runs the phase with it.
    OperationReport generate(const std::filesystem::path& configFile, const std::filesystem::path& dbFile,
                             const std::vector<std::string>& projects, const WriteLock::Token& token,
                             const ProgressListener& progress) const;
    // `projects` empty means every configured project. Action "embed"; the
    // message ends with the duration.
    OperationReport generate(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                             const std::vector<std::string>& projects, const WriteLock::Token& token,
                             const ProgressListener& progress) const;

    // "title: <title, or none when blank> | text: <chunk body>".
    static std::string formatDocumentEmbeddingInput(const std::string& title, const std::string& chunkBody);
    // Names the chunking recipe, the model, its tokenizer and limits and the input form.
    static std::string semanticRecipeId(const SearchModels::EmbeddingMetadata& metadata);
    // Exactly `dimensions` values, all finite.
    static bool validEmbeddingVector(const std::vector<float>& vector, std::int32_t dimensions);

private:
    const ConfigStore& configStore_;
    SemanticIndex& workspaceIndex_;
    SearchModels& searchModels_;
    SemanticChunker chunker_;
    Clock clock_;
    std::size_t countingThreads_;
    std::size_t workPageSize_;
};

}  // namespace vesk::app

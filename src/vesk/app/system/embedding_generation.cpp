#include "vesk/app/system/embedding_generation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/log_sink.hpp"
#include "vesk/app/project/project_selection.hpp"
#include "vesk/domain/document/virtual_path.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/parallel.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

using EmbeddingInput = EmbeddingGeneration::EmbeddingInput;
using WorkUnit = ProgressEvent::WorkUnit;

constexpr const char* kRemediation = "Run `vesk sync`, then retry.";
constexpr const char* kChunkTooLong = "A document chunk exceeds the embedding model context.";
constexpr const char* kChunkingLabel = "Chunking documents";
constexpr const char* kEmbeddingLabel = "Embedding ready documents";

const Logger& logger() {
    static const Logger instance("EmbeddingGeneration");
    return instance;
}

[[noreturn]] void fail(const char* message) {
    throw AppException(AppError::Code::OPERATION_FAILED, message, kRemediation);
}

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string virtualPath(const EmbeddingWork& work) { return domain::VirtualPath(work.project, work.path).toString(); }

// One slice of the work list with the input and token count of every item,
// or the failure its count met. Filled on helper threads, read on the caller's.
struct CountedSlice {
    std::size_t begin = 0;
    std::vector<EmbeddingInput> inputs;
    std::vector<std::exception_ptr> failures;
};

// What one slice gives: the writes in slice order, and the inputs left out
// because they alone exceed the model's limit.
struct SliceOutcome {
    std::vector<EmbeddingWrite> writes;
    std::vector<EmbeddingInput> tooLong;
};

// Waits, when a failure leaves the phase early, for counts still running on
// the helper threads, before the slices they fill go away.
class PoolDrain {
public:
    explicit PoolDrain(support::WorkerPool& pool) : pool_(pool) {}
    ~PoolDrain() {
        try {
            pool_.wait();
        } catch (...) {
            // The loop bodies keep their failures; nothing reaches here.
        }
    }
    PoolDrain(const PoolDrain&) = delete;
    PoolDrain& operator=(const PoolDrain&) = delete;

private:
    support::WorkerPool& pool_;
};

// Hands out the embedding work list in slices, reading it from the index a
// page at a time; each page continues after the last item of the one before.
class EmbeddingWorkStream {
public:
    EmbeddingWorkStream(SemanticIndex& index, const std::vector<std::string>& projects, std::size_t pageSize)
        : index_(index), projects_(projects), pageSize_(pageSize) {}

    // The next `count` items in list order, fewer at the end of the list.
    std::vector<EmbeddingWork> take(std::size_t count) {
        std::vector<EmbeddingWork> items;
        while (items.size() < count) {
            if (next_ == page_.size()) {
                if (exhausted_) break;
                page_ = index_.embeddingWorkPage(projects_, last_, pageSize_);
                next_ = 0;
                exhausted_ = page_.size() < pageSize_;
                if (page_.empty()) break;
                last_ = page_.back();
            }
            items.push_back(std::move(page_[next_++]));
        }
        return items;
    }

private:
    SemanticIndex& index_;
    const std::vector<std::string>& projects_;
    std::size_t pageSize_;
    std::vector<EmbeddingWork> page_;
    std::size_t next_ = 0;
    std::optional<EmbeddingWork> last_;
    bool exhausted_ = false;
};

// Makes `items` the slice starting at item `begin` of the work list; the
// returned body fills in the input text and count of item i on a helper
// thread, or the failure its count met.
std::function<void(std::size_t)> countSlice(SearchModels& models, std::vector<EmbeddingWork> items,
                                            std::size_t begin, CountedSlice& slice) {
    slice.begin = begin;
    slice.inputs.assign(items.size(), EmbeddingInput{});
    slice.failures.assign(items.size(), nullptr);
    for (std::size_t i = 0; i < items.size(); ++i) slice.inputs[i].work = std::move(items[i]);
    return [&models, &slice](std::size_t i) {
        try {
            EmbeddingInput& input = slice.inputs[i];
            input.text = EmbeddingGeneration::formatDocumentEmbeddingInput(input.work.title, input.work.chunkBody);
            input.tokenCount = models.countTokens(input.text);
        } catch (...) {
            slice.failures[i] = std::current_exception();
        }
    };
}

// Fails as the whole slice fails: at the first item whose count failed, on a
// short answer or on an invalid vector. Only an input too long by itself is
// left out, so the rest of its slice is still embedded. Stores nothing.
SliceOutcome generateEmbeddingBatch(SearchModels& models, const CountedSlice& slice,
                                    const SearchModels::EmbeddingMetadata& metadata) {
    SliceOutcome outcome;
    std::vector<const EmbeddingInput*> sent;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < slice.inputs.size(); ++i) {
        if (slice.failures[i]) std::rethrow_exception(slice.failures[i]);
        const EmbeddingInput& input = slice.inputs[i];
        if (input.tokenCount > metadata.maxInputTokens) {
            outcome.tooLong.push_back(input);
            continue;
        }
        sent.push_back(&input);
        texts.push_back(input.text);
    }
    if (sent.empty()) return outcome;
    const std::vector<std::vector<float>> vectors = models.embedBatch(texts);
    if (vectors.size() != sent.size()) fail("The managed embedding runtime returned an incomplete batch.");
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!EmbeddingGeneration::validEmbeddingVector(vectors[i], metadata.dimensions)) {
            fail("The managed embedding runtime returned an invalid vector.");
        }
        outcome.writes.push_back({sent[i]->work.documentId, sent[i]->work.chunkIndex, sent[i]->tokenCount,
                                  std::make_shared<const std::vector<float>>(vectors[i])});
    }
    return outcome;
}

void reportEmbeddingBatchFailure(const CountedSlice& slice, const AppException& failure,
                                 const EmbeddingGeneration::ProgressListener& progress) {
    std::vector<std::string> paths;
    for (const EmbeddingInput& input : slice.inputs) {
        std::string path = virtualPath(input.work);
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    const std::string joined = fmt::format("{}", fmt::join(paths, ", "));
    logger().warn(std::make_exception_ptr(failure), "Embedding batch failed for [{}]: {}", joined, failure.what());
    progress(ProgressEvent("Warning: Embedding batch failed for " + joined + ": " + failure.what()));
}

void reportSkippedInput(const EmbeddingInput& input, const EmbeddingGeneration::ProgressListener& progress) {
    const std::string path = virtualPath(input.work);
    logger().warn("Embedding input skipped for chunk {} of {}: {}", input.work.chunkIndex, path, kChunkTooLong);
    progress(ProgressEvent("Warning: Skipped chunk " + std::to_string(input.work.chunkIndex) + " of " + path + ": " +
                           kChunkTooLong));
}

OperationReport nothingToEmbed() {
    return OperationReport("embed", "All ready documents already have embeddings.",
                           OperationReport::Counts{{"documents", 0}, {"chunks", 0}});
}

OperationReport completedReport(std::int32_t embedded, std::int32_t documents, std::int32_t failed) {
    const std::string suffix = failed != 0 ? "; skipped " + std::to_string(failed) + " failed chunks" : "";
    return OperationReport("embed",
                           "Embedded " + std::to_string(embedded) + " chunks from " + std::to_string(documents) +
                               " documents" + suffix + ".",
                           OperationReport::Counts{{"documents", documents}, {"chunks", embedded}});
}

}  // namespace

EmbeddingGeneration::EmbeddingGeneration(const ConfigStore* configStore, SemanticIndex* workspaceIndex,
                                         SearchModels* searchModels, Clock clock, std::size_t countingThreads,
                                         std::size_t workPageSize)
    : configStore_(configStore ? *configStore : throw support::MissingValue("configStore")),
      workspaceIndex_(workspaceIndex ? *workspaceIndex : throw support::MissingValue("workspaceIndex")),
      searchModels_(searchModels ? *searchModels : throw support::MissingValue("searchModels")),
      chunker_(searchModels),
      clock_(clock ? std::move(clock) : Clock(steadyNanos)),
      countingThreads_(countingThreads),
      workPageSize_(std::max<std::size_t>(1, workPageSize)) {}

std::string EmbeddingGeneration::formatDocumentEmbeddingInput(const std::string& title, const std::string& chunkBody) {
    return "title: " + (support::isBlank(title) ? std::string("none") : title) + " | text: " + chunkBody;
}

std::string EmbeddingGeneration::semanticRecipeId(const SearchModels::EmbeddingMetadata& metadata) {
    return domain::RecipeId::of(
        {"semantic.index", "v1", SemanticChunker::recipeId(metadata), metadata.embeddingModelRecipeId,
         metadata.tokenizerRecipeId, "dimensions=" + std::to_string(metadata.dimensions),
         "max_input=" + std::to_string(metadata.maxInputTokens), "formatter=title: <title-or-none> | text: <body>"});
}

bool EmbeddingGeneration::validEmbeddingVector(const std::vector<float>& vector, std::int32_t dimensions) {
    return dimensions >= 0 && vector.size() == static_cast<std::size_t>(dimensions) &&
           std::all_of(vector.begin(), vector.end(), [](float value) { return std::isfinite(value); });
}

OperationReport EmbeddingGeneration::generate(const std::filesystem::path& configFile,
                                              const std::filesystem::path& dbFile,
                                              const std::vector<std::string>& projects, const WriteLock::Token& token,
                                              const ProgressListener& progress) const {
    const domain::VeskConfig config = configStore_.load(configFile);
    return generate(config, dbFile, projects, token, progress);
}

OperationReport EmbeddingGeneration::generate(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                              const std::vector<std::string>& projects, const WriteLock::Token& token,
                                              const ProgressListener& progress) const {
    if (!progress) throw support::MissingValue("progress");
    const std::int64_t start = clock_();

    std::vector<std::string> selected;
    if (projects.empty()) {
        for (const domain::ProjectConfig& project : config.projects()) selected.push_back(project.name().value());
    } else {
        for (const domain::ProjectName& name : ProjectSelection::resolveExplicitProjectNames(config, projects)) {
            selected.push_back(name.value());
        }
    }

    workspaceIndex_.openExistingForWrite(dbFile, token);
    const SearchModels::EmbeddingMetadata metadata = searchModels_.embeddingMetadata();
    if (metadata.dimensions != kRequiredDimensions || metadata.maxInputTokens < kMinimumInputTokens) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "The managed embedding model is incompatible with this Vesk index.", kRemediation);
    }
    workspaceIndex_.resetSemanticIndexForRecipe(semanticRecipeId(metadata));
    if (workspaceIndex_.semanticIndexComplete(selected)) {
        return nothingToEmbed().withDuration((clock_() - start) / 1000000);
    }

    support::WorkerPool pool(countingThreads_);
    // Contents are planned a few at a time on the helper threads and written
    // in list order, so a failure leaves exactly the earlier contents chunked.
    // A count first, for the progress line; then the bodies a page at a time.
    if (const std::int64_t total = workspaceIndex_.chunkingWorkCount(selected); total > 0) {
        progress(ProgressEvent(kChunkingLabel, 0, total, WorkUnit::FILES));
        const std::size_t group = std::max<std::size_t>(1, pool.threadCount());
        std::optional<std::string> after;
        std::int64_t done = 0;
        for (bool more = true; more;) {
            const std::vector<ChunkingWork> page =
                workspaceIndex_.chunkingWorkPage(selected, after, workPageSize_);
            more = page.size() == workPageSize_;
            if (!page.empty()) after = page.back().contentHash;
            for (std::size_t first = 0; first < page.size(); first += group) {
                const std::size_t count = std::min(group, page.size() - first);
                std::vector<std::vector<ChunkWrite>> plans(count);
                std::vector<std::exception_ptr> failures(count);
                pool.run(count, [&](std::size_t i) {
                    try {
                        plans[i] = chunker_.plan(page[first + i].body, metadata);
                    } catch (...) {
                        failures[i] = std::current_exception();
                    }
                });
                for (std::size_t i = 0; i < count; ++i) {
                    if (failures[i]) std::rethrow_exception(failures[i]);
                    workspaceIndex_.writeChunks(page[first + i].contentHash, plans[i]);
                    progress(ProgressEvent(kChunkingLabel, ++done, total, WorkUnit::FILES));
                }
            }
        }
    }

    std::optional<OperationReport> report;
    std::int32_t failed = 0;
    if (const std::int64_t total = workspaceIndex_.embeddingWorkCount(selected); total == 0) {
        report.emplace(nothingToEmbed());
    } else {
        EmbeddingWorkStream stream(workspaceIndex_, selected, workPageSize_);
        std::int32_t embedded = 0;
        // The list runs document by document, so a document's written chunks
        // are neighbours: counting changes of id counts documents without
        // keeping every id (half a million of them at that many files).
        std::int32_t documents = 0;
        std::optional<std::int64_t> lastDocument;
        // Each count is independent of every other request, so the next
        // slice is counted while this one is embedded; results are used in order.
        CountedSlice buffers[2];
        const PoolDrain drain(pool);
        {
            const auto count = countSlice(searchModels_, stream.take(kChunksPerRequest), 0, buffers[0]);
            pool.run(buffers[0].inputs.size(), count);
        }
        for (std::size_t index = 0; !buffers[index % 2].inputs.empty(); ++index) {
            const CountedSlice& current = buffers[index % 2];
            const std::size_t end = current.begin + current.inputs.size();
            CountedSlice& next = buffers[(index + 1) % 2];
            const auto countNext = countSlice(searchModels_, stream.take(kChunksPerRequest), end, next);
            const bool hasNext = !next.inputs.empty();
            if (hasNext) pool.begin(next.inputs.size(), countNext);
            std::optional<SliceOutcome> outcome;
            try {
                outcome = generateEmbeddingBatch(searchModels_, current, metadata);
            } catch (const AppException& failure) {
                failed += static_cast<std::int32_t>(current.inputs.size());
                reportEmbeddingBatchFailure(current, failure, progress);
            }
            if (outcome) {
                for (const EmbeddingInput& input : outcome->tooLong) {
                    ++failed;
                    reportSkippedInput(input, progress);
                }
                if (!outcome->writes.empty()) {
                    workspaceIndex_.writeEmbeddings(outcome->writes);
                    for (const EmbeddingWrite& write : outcome->writes) {
                        if (write.documentId != lastDocument) ++documents;
                        lastDocument = write.documentId;
                        ++embedded;
                    }
                }
            }
            progress(ProgressEvent(kEmbeddingLabel, static_cast<std::int64_t>(end), total, WorkUnit::CHUNKS));
            if (hasNext) pool.wait();
        }
        report.emplace(completedReport(embedded, documents, failed));
    }
    // A skipped chunk stays pending, so the record would be refused anyway.
    if (failed == 0) workspaceIndex_.recordSemanticIndexComplete(selected);
    const std::int64_t elapsedMs = (clock_() - start) / 1000000;
    return report->withDuration(elapsedMs);
}

}  // namespace vesk::app

// Embedding phase cost per chunk: stores a generated corpus of Markdown notes
// in a fresh index, then runs the embed phase (chunking, token counts,
// embedding requests in slices of 32, vector writes) several times, emptying
// the semantic tables between runs: first with a model that answers in
// process, then through the real model client against the stand-in model
// server (when the tests are built). For each run it prints the wall time per
// chunk, the time spent inside model calls, and the CPU time of this process
// per chunk: the phase's and the client's own work, since waiting for the
// server costs this process no CPU. The difference between the two modes is
// the client's own cost per chunk. A last run makes every request in order on
// one thread, to show what overlapping the token counts gains.
// Usage: vesk_embedding_phase_bench [documents=200] [runs=2]
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#ifdef VESK_STAND_IN_MODEL_SERVER
#include "infra/embedding/stand_in_model_server_process.hpp"
#include "vesk/infra/embedding/managed_search_models.hpp"
#include "vesk/infra/runtime/managed_runtime_http.hpp"
#endif
#include "vesk/support/hashing.hpp"
#include "vesk/support/host_platform.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::app::SearchModels;
using vesk::app::WorkspaceIndex;

class BenchToken : public vesk::app::WriteLock::Token {
public:
    void close() override {}
};

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class FixedConfigStore : public vesk::app::ConfigStore {
public:
    explicit FixedConfigStore(vesk::domain::VeskConfig config) : config_(std::move(config)) {}
    vesk::domain::VeskConfig load(const std::filesystem::path&) const override { return config_; }
    void save(const std::filesystem::path&, const vesk::domain::VeskConfig&) const override {}
    vesk::domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path&, const Notice&) const override {
        return config_;
    }

private:
    vesk::domain::VeskConfig config_;
};

// A model that answers at once: about four bytes per token, and a vector
// hashed from the text. Measures the phase without any client or server.
class InstantModels : public SearchModels {
public:
    std::int32_t countTokens(const std::string& text) override {
        return static_cast<std::int32_t>(text.size() + 3) / 4;
    }
    std::vector<float> embed(const std::string& text) override {
        std::vector<float> vector(768, 0.0f);
        const std::size_t seed = std::hash<std::string>{}(text);
        vector[seed % 768] = 1.0f;
        return vector;
    }
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override {
        std::vector<std::vector<float>> vectors;
        for (const std::string& text : texts) vectors.push_back(embed(text));
        return vectors;
    }
    EmbeddingMetadata embeddingMetadata() override { return {"instant-model", "instant-tokenizer", 768, 2048}; }
    Expansion expand(const std::string&) override { return {}; }
    std::vector<RerankScore> rerank(const std::string&, const std::vector<std::string>&, std::int32_t) override {
        return {};
    }
};

// Times every call into the model it wraps, summed over all threads.
class TimedModels : public SearchModels {
public:
    struct Tally {
        std::atomic<std::int64_t> calls{0};
        std::atomic<std::int64_t> nanos{0};
    };

    explicit TimedModels(SearchModels& inner) : inner_(inner) {}

    std::int32_t countTokens(const std::string& text) override {
        const auto start = Clock::now();
        const std::int32_t count = inner_.countTokens(text);
        add(counts_, start);
        return count;
    }
    std::vector<float> embed(const std::string& text) override { return inner_.embed(text); }
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override {
        const auto start = Clock::now();
        std::vector<std::vector<float>> vectors = inner_.embedBatch(texts);
        add(batches_, start);
        return vectors;
    }
    EmbeddingMetadata embeddingMetadata() override { return inner_.embeddingMetadata(); }
    Expansion expand(const std::string& query) override { return inner_.expand(query); }
    std::vector<RerankScore> rerank(const std::string& query, const std::vector<std::string>& documents,
                                    std::int32_t limit) override {
        return inner_.rerank(query, documents, limit);
    }

    void reset() {
        for (Tally* tally : {&counts_, &batches_}) {
            tally->calls = 0;
            tally->nanos = 0;
        }
    }
    const Tally& counts() const { return counts_; }
    const Tally& batches() const { return batches_; }

private:
    static void add(Tally& tally, Clock::time_point start) {
        tally.nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        ++tally.calls;
    }

    SearchModels& inner_;
    Tally counts_;
    Tally batches_;
};

std::int64_t processCpuNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Notes of a few thousand characters: headings, paragraphs, a code fence.
std::string note(std::mt19937_64& random, int n) {
    static const char* words[] = {"soil",   "compost", "water", "tomato", "rose", "prune", "seed",  "winter",
                                  "spring", "harvest", "shade", "mulch",  "root", "leaf",  "bloom", "frost"};
    std::uniform_int_distribution<int> word(0, 15);
    std::string body = "# Note " + std::to_string(n) + "\n\n";
    for (int section = 0; section < 4; ++section) {
        body += "## Section " + std::to_string(section) + "\n\n";
        for (int paragraph = 0; paragraph < 3; ++paragraph) {
            for (int i = 0; i < 60; ++i) body += std::string(words[word(random)]) + (i % 15 == 14 ? ".\n" : " ");
            body += "\n";
        }
        if (section == 2) body += "```\nwater(plants, litres=2)\nprune(roses)\n```\n\n";
    }
    return body;
}

struct Corpus {
    ScratchDir dir;
    std::filesystem::path dbFile;
    vesk::domain::VeskConfig config = vesk::domain::VeskConfig::empty();
    BenchToken token;
    std::unique_ptr<vesk::infra::SqliteWorkspaceIndex> index;
};

void storeCorpus(Corpus& corpus, int documents) {
    corpus.dbFile = corpus.dir.path() / "bench.sqlite";
    corpus.config = vesk::domain::VeskConfig(
        1,
        {vesk::domain::ProjectConfig(vesk::domain::ProjectName("notes"), corpus.dir.path(), {"**/*"}, {}, true, true)},
        {});
    corpus.index = std::make_unique<vesk::infra::SqliteWorkspaceIndex>(
        corpus.dir.path() / "data", vesk::support::HostPlatform::current().platformId());
    corpus.index->openOrRebuildForScan(corpus.dbFile, corpus.token);
    corpus.index->rebuildLexicalIndexForRecipe(vesk::domain::RecipeId::of({"bench.lexical", "v1"}));
    std::mt19937_64 random(7);
    std::vector<WorkspaceIndex::DocumentWrite> writes;
    for (int n = 0; n < documents; ++n) {
        WorkspaceIndex::DocumentWrite write;
        write.project = "notes";
        write.path = "notes/note" + std::to_string(n) + ".md";
        write.title = "Note " + std::to_string(n);
        write.body = note(random, n);
        write.contentHash = vesk::support::Hashing::sha256HexUtf8(*write.body);
        write.sourceHash = write.contentHash;
        write.sizeBytes = static_cast<std::int64_t>(write.body->size());
        writes.push_back(std::move(write));
    }
    corpus.index->applyScan(writes, {}, 0, {});
}

// The lowest own CPU time per chunk over the runs.
double runPhase(const char* label, Corpus& corpus, SearchModels& models, int runs,
                std::size_t countingThreads = vesk::app::EmbeddingGeneration::kDefaultCountingThreads) {
    double best = 0.0;
    TimedModels timed(models);
    const FixedConfigStore store(corpus.config);
    const vesk::app::EmbeddingGeneration generation(&store, corpus.index.get(), &timed, {}, countingThreads);
    for (int run = 0; run < runs; ++run) {
        // Empty the semantic side outside the timed part.
        corpus.index->resetSemanticIndexForRecipe(vesk::domain::RecipeId::of({"bench.empty", std::to_string(run)}));
        timed.reset();
        std::int64_t chunks = 0;
        const std::int64_t cpuStart = processCpuNanos();
        const auto wallStart = Clock::now();
        const vesk::app::OperationReport report = generation.generate(
            corpus.config, corpus.dbFile, {}, corpus.token, [&](const vesk::app::ProgressEvent& event) {
                if (event.message == "Embedding ready documents" && event.completed) chunks = *event.completed;
            });
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        const double cpu = static_cast<double>(processCpuNanos() - cpuStart) / 1e9;
        const double inModel = static_cast<double>(timed.counts().nanos + timed.batches().nanos) / 1e9;
        const double perChunk = chunks > 0 ? 1e6 / static_cast<double>(chunks) : 0.0;
        std::printf("%-10s run %d: %lld chunks, %lld token counts, %lld embedding requests\n", label, run + 1,
                    static_cast<long long>(chunks), static_cast<long long>(timed.counts().calls.load()),
                    static_cast<long long>(timed.batches().calls.load()));
        std::printf(
            "%-10s        wall %.1f us/chunk, inside model calls %.1f us/chunk (summed over threads), "
            "own CPU %.1f us/chunk\n",
            label, wall * perChunk, inModel * perChunk, cpu * perChunk);
        std::printf("%-10s        %s\n", label, report.message()->c_str());
        if (run == 0 || cpu * perChunk < best) best = cpu * perChunk;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int documents = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
    Corpus corpus;
    storeCorpus(corpus, documents);
    std::printf("%d documents\n", documents);
    InstantModels instant;
    const double phaseOnly = runPhase("in-process", corpus, instant, runs);
#ifdef VESK_STAND_IN_MODEL_SERVER
    {
        vesk::testing::StandInModelServerProcess server;
        auto http = vesk::infra::ManagedRuntimeHttp::newClient();
        const std::string endpoint = server.endpoint();
        vesk::infra::ManagedSearchModels client(
            [http, endpoint](const vesk::infra::LlamaRuntime::Request& request) {
                return vesk::infra::ManagedRuntimeHttp::postJson(http.get(), endpoint, request.path(),
                                                                 request.payload(), request.timeout());
            },
            [](const std::vector<std::string>& ids) {
                std::string recipe;
                for (const std::string& id : ids) recipe += id + ";";
                return recipe;
            });
        const double withClient = runPhase("stand-in", corpus, client, runs);
        std::printf("client's own CPU: %.1f us/chunk (stand-in %.1f minus in-process %.1f)\n", withClient - phaseOnly,
                    withClient, phaseOnly);
        // The same work with every request made in order on one thread, for the gain of overlapping them.
        runPhase("in order", corpus, client, 1, 0);
    }
#endif
    corpus.index->close();
    return 0;
}

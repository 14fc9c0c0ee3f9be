// In-process fakes of the ports a search reaches: a SearchIndex that
// answers from canned hits and records every call, SearchModels
// scripted per call, and a ConfigStore holding one configuration. One fake
// per test, used on the test's thread.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/search_index.hpp"
#include "vesk/app/ports/search_models.hpp"

namespace vesk::app::testing {

using Hit = SearchHit;

// A document-level hit as the full-text search returns it.
inline Hit lexicalHit(const std::string& project, const std::string& path, double score, const std::string& body,
                      const std::string& contentHash = "") {
    Hit hit;
    hit.project = project;
    hit.path = path;
    hit.title = path;
    hit.contentHash = contentHash.empty() ? "hash-" + path : contentHash;
    hit.evidenceBody = body;
    hit.documentBody = body;
    hit.score = score;
    return hit;
}

// A chunk-level hit as the vector search returns it.
inline Hit vectorHit(const std::string& project, const std::string& path, double score, const std::string& chunk,
                     int chunkIndex, const std::string& documentBody, const std::string& contentHash = "") {
    Hit hit = lexicalHit(project, path, score, chunk, contentHash);
    hit.documentBody = documentBody;
    hit.chunkIndex = chunkIndex;
    hit.evidenceStartOffset = 0;
    hit.evidenceEndOffset = static_cast<int>(chunk.size());
    return hit;
}

// A vector of 768 values; `seed` tells embeddings apart.
inline std::vector<float> embedding(float seed) { return std::vector<float>(768, seed); }

class FakeWorkspaceIndex final : public SearchIndex {
public:
    struct LexicalCall {
        std::vector<std::string> projects;
        domain::LexicalQuery query;
        int limit;
    };
    struct VectorCall {
        std::vector<std::string> projects;
        std::vector<float> embedding;
        int limit;
    };

    // Hits by the text of the query's first clause; unknown queries find nothing.
    std::map<std::string, std::vector<Hit>> lexicalHits;
    // Hits by the first value of the embedding.
    std::map<float, std::vector<Hit>> vectorHits;
    std::vector<ChunkRead> storedChunks;

    std::vector<LexicalCall> lexicalCalls;
    std::vector<VectorCall> vectorCalls;
    std::vector<std::vector<std::string>> chunkCalls;

    std::vector<SearchHit> lexicalSearch(const std::filesystem::path&, const std::vector<std::string>& projects,
                                         const domain::LexicalQuery& query, int limit) override {
        lexicalCalls.push_back({projects, query, limit});
        auto found = lexicalHits.find(query.clauses().front().text);
        return found == lexicalHits.end() ? std::vector<SearchHit>{} : found->second;
    }
    std::vector<SearchHit> vectorSearch(const std::filesystem::path&, const std::vector<std::string>& projects,
                                        const std::vector<float>& vector, int limit) override {
        vectorCalls.push_back({projects, vector, limit});
        auto found = vectorHits.find(vector.front());
        return found == vectorHits.end() ? std::vector<SearchHit>{} : found->second;
    }
    std::vector<ChunkRead> chunks(const std::filesystem::path&, const std::vector<std::string>& hashes) override {
        chunkCalls.push_back(hashes);
        std::vector<ChunkRead> result;
        for (const auto& chunk : storedChunks) {
            for (const auto& hash : hashes) {
                if (chunk.contentHash == hash) result.push_back(chunk);
            }
        }
        return result;
    }
};

class FakeSearchModels final : public SearchModels {
public:
    Expansion expansion;
    // Embeddings by text as the model receives it (behind the query prefix);
    // texts not listed embed as embedding(0).
    std::map<std::string, std::vector<float>> embeddings;
    // Overrides the whole batch answer when set.
    std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)> batchAnswer;
    // Scores the documents; by default every document scores 0.5 in order.
    std::function<std::vector<RerankScore>(const std::vector<std::string>&)> rerankAnswer;

    int expandCalls = 0;
    std::vector<std::string> embedded;
    std::vector<std::vector<std::string>> batches;
    std::string rerankQuery;
    std::vector<std::string> rerankDocuments;
    int rerankLimit = -1;
    int rerankCalls = 0;

    std::int32_t countTokens(const std::string& text) override { return static_cast<std::int32_t>(text.size()); }
    std::vector<float> embed(const std::string& text) override {
        embedded.push_back(text);
        return lookup(text);
    }
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override {
        batches.push_back(texts);
        if (batchAnswer) return batchAnswer(texts);
        std::vector<std::vector<float>> result;
        for (const auto& text : texts) result.push_back(lookup(text));
        return result;
    }
    EmbeddingMetadata embeddingMetadata() override { return {"model", "tokenizer", 768, 2048}; }
    Expansion expand(const std::string&) override {
        ++expandCalls;
        return expansion;
    }
    std::vector<RerankScore> rerank(const std::string& query, const std::vector<std::string>& documents,
                                    std::int32_t limit) override {
        ++rerankCalls;
        rerankQuery = query;
        rerankDocuments = documents;
        rerankLimit = limit;
        if (rerankAnswer) return rerankAnswer(documents);
        std::vector<RerankScore> scores;
        for (std::size_t i = 0; i < documents.size(); ++i) scores.push_back({static_cast<std::int32_t>(i), 0.5});
        return scores;
    }

private:
    std::vector<float> lookup(const std::string& text) const {
        auto found = embeddings.find(text);
        return found == embeddings.end() ? embedding(0) : found->second;
    }
};

class FakeConfigStore final : public ConfigStore {
public:
    explicit FakeConfigStore(domain::VeskConfig config) : config_(std::move(config)) {}
    mutable int loads = 0;

    domain::VeskConfig load(const std::filesystem::path&) const override {
        ++loads;
        return config_;
    }
    void save(const std::filesystem::path&, const domain::VeskConfig&) const override {
        throw std::logic_error("search must not write the configuration");
    }
    domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path&, const Notice&) const override {
        throw std::logic_error("search must not write the configuration");
    }

private:
    domain::VeskConfig config_;
};

}  // namespace vesk::app::testing

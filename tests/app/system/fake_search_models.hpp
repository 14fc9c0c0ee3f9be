// An in-process model client for the chunker and the embedding phase: a
// tokenizer whose counts are easy to work out by hand (one token per ASCII
// character, two per other BMP character, three per supplementary one), a
// bag-of-words embedding so texts that share words lie close together, a
// request log, and hooks to make chosen calls fail. Safe to call from several
// threads, as the real client is; the test thread configures it first.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/search_models.hpp"
#include "vesk/support/text.hpp"

namespace vesk::embedtest {

class FakeSearchModels : public app::SearchModels {
public:
    static std::int32_t tokensOf(std::string_view text) {
        std::int32_t tokens = 0;
        for (const char32_t cp : support::decodeUtf8(text)) tokens += cp < 0x80 ? 1 : cp < 0x10000 ? 2 : 3;
        return tokens;
    }

    // Lower-cased ASCII words hashed into 768 buckets, normalised; a text
    // without words gets the first axis.
    static std::vector<float> bagOfWords(std::string_view text) {
        std::vector<float> vector(768, 0.0f);
        std::string word;
        const auto flush = [&] {
            if (word.empty()) return;
            vector[std::hash<std::string>{}(word) % vector.size()] += 1.0f;
            word.clear();
        };
        for (const char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                word.push_back(c);
            } else if (c >= 'A' && c <= 'Z') {
                word.push_back(static_cast<char>(c - 'A' + 'a'));
            } else {
                flush();
            }
        }
        flush();
        float norm = 0.0f;
        for (const float value : vector) norm += value * value;
        if (norm == 0.0f) {
            vector[0] = 1.0f;
            return vector;
        }
        for (float& value : vector) value /= std::sqrt(norm);
        return vector;
    }

    EmbeddingMetadata metadata{"model-recipe", "tokenizer-recipe", 768, 2048};
    // Runs before each count; may throw to make that count fail.
    std::function<void(const std::string&)> beforeCount;
    // Replaces the answer of embedBatch; may throw.
    std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)> embedAnswer;

    std::int32_t countTokens(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            counted_.push_back(text);
        }
        if (beforeCount) beforeCount(text);
        return tokensOf(text);
    }
    std::vector<float> embed(const std::string& text) override { return bagOfWords(text); }
    std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts) override {
        {
            std::lock_guard lock(mutex_);
            batches_.push_back(texts);
        }
        if (embedAnswer) return embedAnswer(texts);
        std::vector<std::vector<float>> vectors;
        for (const std::string& text : texts) vectors.push_back(bagOfWords(text));
        return vectors;
    }
    EmbeddingMetadata embeddingMetadata() override { return metadata; }
    Expansion expand(const std::string&) override { return {}; }
    std::vector<RerankScore> rerank(const std::string&, const std::vector<std::string>&, std::int32_t) override {
        return {};
    }

    std::vector<std::string> counted() const {
        std::lock_guard lock(mutex_);
        return counted_;
    }
    std::vector<std::vector<std::string>> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    void clearLog() {
        std::lock_guard lock(mutex_);
        counted_.clear();
        batches_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> counted_;
    std::vector<std::vector<std::string>> batches_;
};

// Metadata whose chunk budget is `budget` tokens (the input limit keeps the reserve on top).
inline app::SearchModels::EmbeddingMetadata budgetOf(std::int32_t budget) {
    return {"model-recipe", "tokenizer-recipe", 768, budget + 128};
}

}  // namespace vesk::embedtest

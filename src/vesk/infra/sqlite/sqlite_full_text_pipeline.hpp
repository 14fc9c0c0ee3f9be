// The token pipeline of scans and lexical rebuilds: worker threads project a
// batch's full-text rows (and record their tokens) while the writer thread
// stores the batch before it; the writer then inserts a batch's rows together,
// FTS5 taking the recorded tokens instead of tokenising again. A ProjectedRow
// is written by one worker and read by the writer after the pool's wait; a
// TokenBudget is shared by the workers of one batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_document_rows.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_tokens.hpp"

namespace vesk::infra {

// Worker threads for `items` items of work beside the calling thread: none
// for a single item, so small scans never start a thread, and none where only
// one thread is useful.
std::size_t fullTextWorkersFor(std::size_t items);

// Bounds the tokens recorded ahead for one batch, so that a batch of long
// texts holds little more than their bodies and projections; past the bound,
// the writer tokenises the rest itself. Safe from several threads.
class TokenBudget {
public:
    static constexpr std::size_t kBytesPerBatch = 4 << 20;
    // Longer texts are not even tried: their tokens alone would use most of the bound.
    static constexpr std::size_t kLongestText = 1 << 20;

    void reset() { used_.store(0, std::memory_order_relaxed); }

    bool take(std::size_t bytes) {
        if (used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kBytesPerBatch) return true;
        used_.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }

private:
    std::atomic<std::size_t> used_{0};
};

// What a worker thread records of a row's texts for the writer: their tokens,
// or nothing when there is no tokenizer, a text is too long or the batch's
// bound is reached.
struct RecordingContext {
    FullTextTokenizer* tokenizer = nullptr;  // lends each recording thread an instance of its own
    TokenBudget* budget = nullptr;

    void record(const FullTextRow& row, std::optional<FullTextTokens>& titleTokens,
                std::optional<FullTextTokens>& bodyTokens) const;
};

// A full-text row worked out away from the writer thread, with the tokens of
// its two texts when they could be recorded. A projection that failed keeps
// its failure for the moment the row is written, so the scan fails where it
// would have failed projecting there.
struct ProjectedRow {
    FullTextRow row;
    std::exception_ptr failure;
    std::optional<FullTextTokens> titleTokens;
    std::optional<FullTextTokens> bodyTokens;

    void project(const std::string& title, const std::string& path, const std::string& body,
                 const RecordingContext& recording);

    const FullTextRow& get() const {
        if (failure) std::rethrow_exception(failure);
        return row;
    }
};

// The full-text rows of one batch, inserted together after its other writes.
// FTS5 writes its pending terms to disk whenever a later statement opens a
// statement savepoint, which every upsert does; inserting row by row between
// the upserts would cut the index into one segment per document. The set
// follows the per-document order exactly: a document written again later in
// the same batch replaces (or, when no longer ready, drops) its earlier row,
// as the delete before each insert would have. FTS5 takes the tokens recorded
// for the rows instead of tokenising their texts again. The rows added must
// outlive the set. Used by the writer thread alone.
class PendingFullTextRows {
public:
    void drop(std::int64_t id);
    // Fails as the row's projection did, if it did.
    void add(std::int64_t id, const ProjectedRow& row);
    // Runs `insert` (kInsertFullTextRow) for every row still in the set, in order.
    void insertAll(SqliteStatement& insert) const;

private:
    struct Entry {
        std::int64_t id;
        const ProjectedRow* row;
    };
    std::vector<Entry> rows_;
    std::unordered_map<std::int64_t, std::size_t> positions_;
};

}  // namespace vesk::infra

/*
 * Works out full-text rows and their tokens ahead of the insert, then writes a batch's rows in one
 * run. ProjectedRow::project runs first and must have finished before PendingFullTextRows::add
 * takes the row; insertAll comes last and lines up the recorded tokens with the texts FTS5 is
 * about to ask for.
 */
#include "vesk/infra/sqlite/sqlite_full_text_pipeline.hpp"

#include <algorithm>

#include "vesk/support/parallel.hpp"

namespace vesk::infra {

namespace {

// Worker threads that project and validate beside the writer thread; a few
// keep ahead of SQLite, more would only compete with other work on the machine.
constexpr std::size_t kMaxParallelism = 8;

std::optional<FullTextTokens> recordText(const FullTextTokenizer::Lease& tokenizer, TokenBudget& budget,
                                         const std::string& text) {
    if (text.size() > TokenBudget::kLongestText) return std::nullopt;
    FullTextTokens tokens;
    // The cost is known only once the tokens exist, so the text is tokenised first and its tokens
    // dropped if the budget refuses them.
    if (!tokenizer.tokenize(text, tokens) || !budget.take(tokens.heldBytes())) return std::nullopt;
    return tokens;
}

}  // namespace

// If 8 threads are useful, 3 items give min(8, 3) - 1 = 2 workers, the calling thread being the
// third.
std::size_t fullTextWorkersFor(std::size_t items) {
    if (items <= 1) return 0;
    return std::min(support::usefulThreadCount(kMaxParallelism), items) - 1;
}

void RecordingContext::record(const FullTextRow& row, std::optional<FullTextTokens>& titleTokens,
                              std::optional<FullTextTokens>& bodyTokens) const {
    if (tokenizer == nullptr) return;
    const FullTextTokenizer::Lease lease = tokenizer->lend();
    titleTokens = recordText(lease, *budget, row.title);
    bodyTokens = recordText(lease, *budget, row.body);
}

void ProjectedRow::project(const std::string& title, const std::string& path, const std::string& body,
                           const RecordingContext& recording) {
    failure = nullptr;
    titleTokens.reset();
    bodyTokens.reset();
    try {
        row = projectFullTextRow(title, path, body);
    } catch (...) {
        failure = std::current_exception();
        return;
    }
    recording.record(row, titleTokens, bodyTokens);
}

void PendingFullTextRows::drop(std::int64_t id) {
    auto found = positions_.find(id);
    if (found == positions_.end()) return;
    // The slot stays, emptied, so the positions kept for later rows still hold: adding 5, 7 and 5
    // again leaves empty, 7, 5.
    rows_[found->second].row = nullptr;
    positions_.erase(found);
}

void PendingFullTextRows::add(std::int64_t id, const ProjectedRow& row) {
    row.get();  // a projection that failed fails the batch here
    drop(id);
    positions_.emplace(id, rows_.size());
    rows_.push_back({id, &row});
}

void PendingFullTextRows::insertAll(SqliteStatement& insert) const {
    std::vector<FullTextTokenReplay::Entry> expected;
    expected.reserve(2 * rows_.size());
    const auto tokensOf = [](const std::optional<FullTextTokens>& tokens) { return tokens ? &*tokens : nullptr; };
    for (const Entry& entry : rows_) {
        if (entry.row == nullptr) continue;
        // FTS5 tokenises a row's columns in order: title, then body.
        expected.push_back({entry.row->row.title, tokensOf(entry.row->titleTokens)});
        expected.push_back({entry.row->row.body, tokensOf(entry.row->bodyTokens)});
    }
    // Lives until the inserts below are done. Both loops skip the same emptied slots, so the
    // expected texts come in the order FTS5 meets them.
    FullTextTokenReplay replay(expected);
    for (const Entry& entry : rows_) {
        if (entry.row != nullptr) insertFullTextIndexRow(insert, entry.id, entry.row->row);
    }
}

}  // namespace vesk::infra

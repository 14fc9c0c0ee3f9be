#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/infra/sqlite/sqlite_document_id_gaps.hpp"
#include "vesk/infra/sqlite/sqlite_document_rows.hpp"
#include "vesk/infra/sqlite/sqlite_document_store.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_pipeline.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/parallel.hpp"

// The lexical rebuild: fts_index emptied when the lexical recipe changes, then
// the full-text row of every ready document that has none written again.
namespace vesk::infra {

namespace {

constexpr std::size_t kBatchSize = SqliteWorkspaceIndex::kBatchSize;

// The ids of the ready documents and of the full-text rows, each in id order,
// read without touching a body, so that the usual case (nothing missing) is
// two sequential scans compared side by side instead of a probe per document
// (the full-text rows' ids: kFullTextRowIds).
// Each id found missing is checked against fts_index itself when its row is read.
// Unordered, so that the (project, status, id) index answers alone: in id
// order it is a walk over every table row. The caller sorts the ids. Right
// after a scan has read every document they come from that read instead.
constexpr const char* kReadyDocumentIds = "SELECT id FROM documents WHERE extraction_status = 'ready'";

// One missing row with its body, checked again when read.
constexpr const char* kMissingLexicalRow =
    "SELECT d.id, d.title, d.path, c.body FROM documents AS d JOIN contents AS c ON c.content_hash = d.content_hash "
    "WHERE d.id = ? AND d.extraction_status = 'ready' AND NOT EXISTS (SELECT 1 FROM fts_index WHERE rowid = d.id)";

}  // namespace

void SqliteDocumentStore::rebuildLexicalIndexForRecipe(const std::string& recipeId) {
    translatingSqlErrors("Could not rebuild the lexical index.", kRunSyncHint, [&] {
        if (!index_.hasActiveRecipe(kLexicalRecipeKey, recipeId)) {
            // Emptied before the new recipe is published, so no row of the old
            // projection ever stands under the new recipe.
            index_.clearMatchingRowsInBatches("fts_index", "1 = 1", {});
            index_.executeTransaction([&](SqliteConnection& connection) {
                SqliteWorkspaceIndex::publishActiveRecipe(connection, kLexicalRecipeKey, recipeId);
            });
        }
        writeMissingLexicalRows();
    });
}

void SqliteDocumentStore::writeMissingLexicalRows() {
    std::vector<std::int64_t> missing;
    std::optional<ReadyIds> seen = std::move(readyIdsSeen_);
    readyIdsSeen_.reset();
    {
        SqliteConnection& connection = index_.requireWriteConnection();
        if (seen && !(seen->stamp == stamp(connection))) seen.reset();

        // The ready ids, ascending: from the scan's read, or read here and sorted.
        std::optional<GapReader> readyFromScan;
        std::vector<std::int64_t> ready;
        std::size_t nextReadyAt = 0;
        if (seen) {
            readyFromScan.emplace(seen->gaps);
        } else {
            auto query = connection.prepare(kReadyDocumentIds);
            while (query.step()) ready.push_back(query.columnInt64(0));
            std::sort(ready.begin(), ready.end());
        }
        const auto nextReady = [&](std::int64_t& id) {
            if (readyFromScan) return readyFromScan->next(id);
            if (nextReadyAt == ready.size()) return false;
            id = ready[nextReadyAt++];
            return true;
        };
        // The full-text rows' ids, ascending: from the scan's helper, or read here.
        std::optional<GapReader> rowsFromScan;
        std::optional<SqliteStatement> rows;
        if (seen && seen->fullTextGaps) {
            rowsFromScan.emplace(*seen->fullTextGaps);
        } else {
            rows.emplace(connection.prepare(kFullTextRowIds));
        }
        const auto nextRow = [&](std::int64_t& id) {
            if (rowsFromScan) return rowsFromScan->next(id);
            if (!rows->step()) return false;
            id = rows->columnInt64(0);
            return true;
        };

        std::int64_t id = 0;
        std::int64_t row = 0;
        bool more = nextRow(row);
        while (nextReady(id)) {
            while (more && row < id) more = nextRow(row);
            if (!more || row != id) missing.push_back(id);
        }
    }
    if (missing.empty()) {
        // Nothing was written, so what the scan read still holds for the
        // next caller (a sync's extraction phase asks again).
        readyIdsSeen_ = std::move(seen);
        return;
    }

    // As in a scan: the workers project the next batch while the writer thread
    // stores the current one; the writer alone reads the bodies.
    struct Row {
        std::int64_t id = 0;
        ProjectedRow fullText;
    };
    std::vector<LexicalDocument> documents;
    std::vector<Row> current;
    std::vector<Row> upcoming;
    support::WorkerPool pool(fullTextWorkersFor(missing.size()));

    // Reads the rows of ids [start, start + kBatchSize) that are still missing.
    auto read = [&](std::size_t start) {
        documents.clear();
        auto select = index_.requireWriteConnection().prepare(kMissingLexicalRow);
        for (std::size_t i = start; i < std::min(start + kBatchSize, missing.size()); ++i) {
            select.reset();
            select.bind(1, missing[i]);
            if (select.step()) {
                documents.push_back({select.columnInt64(0), select.columnText(1), select.columnText(2),
                                     select.columnText(3)});
            }
        }
    };
    auto project = [&documents](std::vector<Row>& rows) {
        rows.resize(documents.size());
        return [&documents, out = &rows](std::size_t i) {
            const LexicalDocument& document = documents[i];
            (*out)[i].id = document.id;
            (*out)[i].fullText.project(document.title, document.path, document.body, RecordingContext{});
        };
    };

    read(0);
    pool.run(documents.size(), project(current));
    for (std::size_t start = 0; start < missing.size(); start += kBatchSize) {
        const std::size_t nextStart = start + kBatchSize;
        const bool more = nextStart < missing.size();
        if (more) {
            read(nextStart);
            pool.begin(documents.size(), project(upcoming));
        }
        index_.executeTransaction([&](SqliteConnection& connection) {
            auto insert = connection.prepare(kInsertFullTextRow);
            for (const Row& row : current) insertFullTextIndexRow(insert, row.id, row.fullText.get());
        });
        if (more) {
            pool.wait();
            current.swap(upcoming);
        }
    }
}

}  // namespace vesk::infra

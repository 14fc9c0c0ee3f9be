#include "vesk/infra/sqlite/sqlite_document_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vesk/domain/search/lexical_projector.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_tokens.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/parallel.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

using app::WorkspaceIndex;
using domain::ExtractionStatus;
using domain::FileType;

namespace {

constexpr std::size_t kBatchSize = SqliteWorkspaceIndex::kBatchSize;

constexpr const char* kMetadataOnlyUpdate =
    "UPDATE documents SET source_mtime_ns = ?, source_size_bytes = ?, updated_at = CURRENT_TIMESTAMP "
    "WHERE project_name = ? AND path = ? AND source_hash IS ? AND title = ? AND file_type = ? "
    "AND ((? = 'pending' AND file_type IN ('pdf', 'office', 'epub', 'image', 'audio', 'video')) "
    "OR (content_hash IS ? AND extraction_status = ?))";

constexpr const char* kUpsertContent =
    "INSERT INTO contents(content_hash, body) VALUES (?, ?) "
    "ON CONFLICT(content_hash) DO UPDATE SET body = excluded.body";

constexpr const char* kUpsertDocument =
    "INSERT INTO documents(project_name, path, source_hash, content_hash, title, source_mtime_ns, "
    "source_size_bytes, file_type, extraction_status, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(project_name, path) DO UPDATE SET source_hash = excluded.source_hash, "
    "content_hash = excluded.content_hash, title = excluded.title, source_mtime_ns = excluded.source_mtime_ns, "
    "source_size_bytes = excluded.source_size_bytes, file_type = excluded.file_type, "
    "extraction_status = excluded.extraction_status, updated_at = CURRENT_TIMESTAMP RETURNING id";

constexpr const char* kDeleteFullTextRow = "DELETE FROM fts_index WHERE rowid = ?";
constexpr const char* kInsertFullTextRow = "INSERT INTO fts_index(rowid, title, body) VALUES (?, ?, ?)";

// The ids of the ready documents and of the full-text rows, each in id order,
// read without touching a body, so that the usual case (nothing missing) is
// two sequential scans compared side by side instead of a probe per document.
// FTS5 keeps one fts_index_docsize row per full-text row, under the same id;
// scanning that small B-tree costs a fraction of the virtual table's own scan.
// Each id found missing is checked against fts_index itself when its row is read.
// Unordered, so that the (project, status, id) index answers alone: in id
// order it is a walk over every table row. The caller sorts the ids. Right
// after a scan has read every document they come from that read instead.
constexpr const char* kReadyDocumentIds = "SELECT id FROM documents WHERE extraction_status = 'ready'";
constexpr const char* kFullTextRowIds = "SELECT id FROM fts_index_docsize ORDER BY id";

// One missing row with its body, checked again when read.
constexpr const char* kMissingLexicalRow =
    "SELECT d.id, d.title, d.path, c.body FROM documents AS d JOIN contents AS c ON c.content_hash = d.content_hash "
    "WHERE d.id = ? AND d.extraction_status = 'ready' AND NOT EXISTS (SELECT 1 FROM fts_index WHERE rowid = d.id)";

// Worker threads that project and validate beside the writer thread; a few
// keep ahead of SQLite, more would only compete with other work on the machine.
constexpr std::size_t kMaxParallelism = 8;

std::string storedName(FileType type) { return support::toLowerRoot(domain::name(type)); }
std::string storedName(ExtractionStatus status) { return support::toLowerRoot(domain::name(status)); }

// The stored names, worked out once: a scan binds two per document, and
// lower-casing through ICU each time cost the writer thread more than the
// statement that uses them.
const std::string& storedNameOf(FileType type) {
    static const auto names = [] {
        std::array<std::string, static_cast<std::size_t>(FileType::OTHER) + 1> all;
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = storedName(static_cast<FileType>(i));
        return all;
    }();
    const auto index = static_cast<std::size_t>(type);
    return index < names.size() ? names[index] : names.back();  // as name() does for unknown values
}

const std::string& storedNameOf(ExtractionStatus status) {
    static const auto names = [] {
        std::array<std::string, static_cast<std::size_t>(ExtractionStatus::FAILED) + 1> all;
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = storedName(static_cast<ExtractionStatus>(i));
        return all;
    }();
    const auto index = static_cast<std::size_t>(status);
    return index < names.size() ? names[index] : names.back();  // as name() does for unknown values
}

// The two columns of a full-text row. The title column carries the path words
// too, so a path is searchable.
struct FullTextRow {
    std::string title;
    std::string body;
};

FullTextRow projectFullTextRow(const std::string& title, const std::string& path, const std::string& body) {
    return {domain::LexicalProjector::toProjection(title + " " + path), domain::LexicalProjector::toProjection(body)};
}

// The row outlives the statement's run, so SQLite reads the projection where
// it is instead of copying it first.
void insertFullTextIndexRow(SqliteStatement& insert, std::int64_t id, const FullTextRow& row) {
    insert.reset();
    insert.bind(1, id).bindUncopied(2, row.title).bindUncopied(3, row.body).run();
}

void insertFullTextIndexRow(SqliteStatement& insert, std::int64_t id, const std::string& title,
                            const std::string& path, const std::string& body) {
    insertFullTextIndexRow(insert, id, projectFullTextRow(title, path, body));
}

void upsertContent(SqliteStatement& upsert, const std::string& contentHash, const std::string& body) {
    upsert.reset();
    upsert.bind(1, contentHash).bindUncopied(2, body).run();
}

// Bounds the tokens recorded ahead for one batch, so that a batch of long
// texts holds little more than their bodies and projections; past the bound,
// the writer tokenises the rest itself.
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

// What a worker thread records of a text for the writer: its tokens, or
// nothing when there is no tokenizer, the text is too long or the batch's
// bound is reached.
struct RecordingContext {
    const FullTextTokenizer* tokenizer = nullptr;
    TokenBudget* budget = nullptr;

    std::optional<FullTextTokens> record(const std::string& text) const {
        if (tokenizer == nullptr || text.size() > TokenBudget::kLongestText) return std::nullopt;
        FullTextTokens tokens;
        if (!tokenizer->tokenize(text, tokens) || !budget->take(tokens.heldBytes())) return std::nullopt;
        return tokens;
    }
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
        titleTokens = recording.record(row.title);
        bodyTokens = recording.record(row.body);
    }

    const FullTextRow& get() const {
        if (failure) std::rethrow_exception(failure);
        return row;
    }
};

// One write of a scan, read from the source, with its full-text row when ready.
struct PreparedWrite {
    WorkspaceIndex::DocumentWrite write;
    ProjectedRow fullText;

    void prepare(WorkspaceIndex::DocumentWrite&& source, const RecordingContext& recording) {
        write = std::move(source);
        if (write.status == ExtractionStatus::READY && write.body) {
            fullText.project(write.title, write.path, *write.body, recording);
        } else {
            fullText = {};
        }
    }
};

// The statements of a scan, prepared once on the write connection and reused
// by every batch.
struct ScanStatements {
    explicit ScanStatements(SqliteConnection& connection)
        : metadataOnly(connection.prepare(kMetadataOnlyUpdate)),
          content(connection.prepare(kUpsertContent)),
          document(connection.prepare(kUpsertDocument)),
          deleteFullText(connection.prepare(kDeleteFullTextRow)),
          insertFullText(connection.prepare(kInsertFullTextRow)) {}

    SqliteStatement metadataOnly;
    SqliteStatement content;
    SqliteStatement document;
    SqliteStatement deleteFullText;
    SqliteStatement insertFullText;
    std::optional<SqliteStatement> removeFullBatch;  // DELETE ... IN with kBatchSize markers
};

// Statements belong to the connection they were prepared on; should the index
// hand out another connection, they are prepared again on that one.
class StatementCache {
public:
    ScanStatements& on(SqliteConnection& connection) {
        if (!statements_ || owner_ != connection.handle()) {
            statements_.reset();
            statements_.emplace(connection);
            owner_ = connection.handle();
        }
        return *statements_;
    }

private:
    std::optional<ScanStatements> statements_;
    const sqlite3* owner_ = nullptr;
};

// Sets only the file metadata, which fires no trigger, so the full-text row and
// the embeddings of a document whose content did not change survive.
bool updateSourceMetadataIfContentMatches(SqliteConnection& connection, SqliteStatement& update,
                                          const WorkspaceIndex::DocumentWrite& document) {
    const std::string& status = storedNameOf(document.status);
    update.reset();
    update.bind(1, document.modifiedTimeNs)
        .bind(2, document.sizeBytes)
        .bind(3, document.project)
        .bind(4, document.path)
        .bindNullableString(5, document.sourceHash)
        .bind(6, document.title)
        .bind(7, storedNameOf(document.fileType))
        .bind(8, status)
        .bindNullableString(9, document.contentHash)
        .bind(10, status)
        .run();
    return connection.changes() == 1;
}

// The full-text rows of one batch, inserted together after its other writes.
// FTS5 writes its pending terms to disk whenever a later statement opens a
// statement savepoint, which every upsert does; inserting row by row between
// the upserts would cut the index into one segment per document. The set
// follows the per-document order exactly: a document written again later in
// the same batch replaces (or, when no longer ready, drops) its earlier row,
// as the delete before each insert would have. FTS5 takes the tokens recorded
// for the rows instead of tokenising their texts again.
class PendingFullTextRows {
public:
    void drop(std::int64_t id) {
        auto found = positions_.find(id);
        if (found == positions_.end()) return;
        rows_[found->second].row = nullptr;
        positions_.erase(found);
    }

    void add(std::int64_t id, const ProjectedRow& row) {
        row.get();  // a projection that failed fails the batch here
        drop(id);
        positions_.emplace(id, rows_.size());
        rows_.push_back({id, &row});
    }

    void insertAll(SqliteStatement& insert) const {
        std::vector<FullTextTokenReplay::Entry> expected;
        expected.reserve(2 * rows_.size());
        const auto tokensOf = [](const std::optional<FullTextTokens>& tokens) { return tokens ? &*tokens : nullptr; };
        for (const Entry& entry : rows_) {
            if (entry.row == nullptr) continue;
            // FTS5 tokenises a row's columns in order: title, then body.
            expected.push_back({entry.row->row.title, tokensOf(entry.row->titleTokens)});
            expected.push_back({entry.row->row.body, tokensOf(entry.row->bodyTokens)});
        }
        FullTextTokenReplay replay(expected);
        for (const Entry& entry : rows_) {
            if (entry.row != nullptr) insertFullTextIndexRow(insert, entry.id, entry.row->row);
        }
    }

private:
    struct Entry {
        std::int64_t id;
        const ProjectedRow* row;
    };
    std::vector<Entry> rows_;
    std::unordered_map<std::int64_t, std::size_t> positions_;
};

void persistDocument(ScanStatements& statements, const PreparedWrite& prepared, PendingFullTextRows& fullText) {
    const WorkspaceIndex::DocumentWrite& document = prepared.write;
    const bool ready = document.status == ExtractionStatus::READY;
    if (ready) upsertContent(statements.content, *document.contentHash, *document.body);
    SqliteStatement& upsert = statements.document;
    upsert.reset();
    upsert.bind(1, document.project)
        .bind(2, document.path)
        .bindNullableString(3, document.sourceHash)
        .bindNullableString(4, document.contentHash)
        .bind(5, document.title)
        .bind(6, document.modifiedTimeNs)
        .bind(7, document.sizeBytes)
        .bind(8, storedNameOf(document.fileType))
        .bind(9, storedNameOf(document.status));
    if (!upsert.step()) throw SqliteError("document id missing after upsert");
    const std::int64_t id = upsert.columnInt64(0);
    upsert.reset();  // finish the statement before the next one runs
    statements.deleteFullText.reset();
    statements.deleteFullText.bind(1, id).run();
    fullText.drop(id);
    if (ready) fullText.add(id, prepared.fullText);
}

SqliteDocumentStore::DocumentBatchReport applyDocumentBatch(SqliteConnection& connection, ScanStatements& statements,
                                                            std::span<const PreparedWrite> batch) {
    SqliteDocumentStore::DocumentBatchReport report;
    PendingFullTextRows fullText;
    for (const PreparedWrite& prepared : batch) {
        if (updateSourceMetadataIfContentMatches(connection, statements.metadataOnly, prepared.write)) {
            ++report.metadataUpdated;
        } else {
            persistDocument(statements, prepared, fullText);
            ++report.upserted;
        }
    }
    fullText.insertAll(statements.insertFullText);
    return report;
}

void deleteDocumentsInBatch(SqliteConnection& connection, ScanStatements& statements,
                            std::span<const std::int64_t> ids) {
    auto prepare = [&] {
        return connection.prepare("DELETE FROM documents WHERE id IN (" +
                                  SqliteWorkspaceIndex::parameterMarkers(ids.size()) + ")");
    };
    std::optional<SqliteStatement> partial;
    SqliteStatement* remove;
    if (ids.size() == kBatchSize) {
        if (!statements.removeFullBatch) statements.removeFullBatch.emplace(prepare());
        remove = &*statements.removeFullBatch;
        remove->reset();
    } else {
        remove = &partial.emplace(prepare());
    }
    for (std::size_t i = 0; i < ids.size(); ++i) remove->bind(static_cast<int>(i) + 1, ids[i]);
    remove->run();
}

// Worker threads for `items` items of work: none for a single item, so small
// scans never start a thread.
std::size_t workersFor(std::size_t items) {
    if (items <= 1) return 0;
    return std::min(support::usefulThreadCount(kMaxParallelism), items) - 1;
}

}  // namespace

std::string SqliteDocumentStore::DocumentBatchReport::toString() const {
    return "DocumentBatchReport[upserted=" + std::to_string(upserted) +
           ", metadataUpdated=" + std::to_string(metadataUpdated) + "]";
}

std::string SqliteDocumentStore::LexicalDocument::toString() const {
    return "LexicalDocument[id=" + std::to_string(id) + ", title=" + title + ", path=" + path + ", body=" + body + "]";
}

std::string SqliteDocumentStore::StoredDocument::toString() const {
    return "StoredDocument[title=" + title + ", path=" + path + ", contentHash=" + contentHash.value_or("null") +
           ", extractionStatus=" + extractionStatus + "]";
}

void SqliteDocumentStore::validateDocument(const WorkspaceIndex::DocumentWrite& document) {
    SqliteWorkspaceIndex::requireNonBlank(document.project, "project");
    SqliteWorkspaceIndex::requireNonBlank(document.path, "path");
    if (document.modifiedTimeNs < 0 || document.sizeBytes < 0) {
        failOperation("Document file metadata must not be negative.", kRetrySystemCommandHint);
    }
    if (document.status == ExtractionStatus::READY) {
        SqliteWorkspaceIndex::requireNonBlank(
            document.contentHash ? std::optional<std::string_view>(*document.contentHash) : std::nullopt,
            "content hash");
        const std::string& body = support::requireValue(document.body, "body");
        if (support::Hashing::sha256HexUtf8(body) != *document.contentHash) {
            failOperation("Document content hash does not match its body.", kRetrySystemCommandHint);
        }
    } else if (document.contentHash || document.body) {
        failOperation("Pending and failed documents must not carry indexed content.", kRetrySystemCommandHint);
    }
}

WorkspaceIndex::DocumentScanReport SqliteDocumentStore::applyScan(
    const WorkspaceIndex::DocumentWriteSource& writes, const std::vector<std::int64_t>& removedDocumentIds,
    int unchangedCount, const WorkspaceIndex::ScanProgress& progress) {
    if (unchangedCount < 0) failOperation("Unchanged document count must not be negative.", kRetrySystemCommandHint);
    const std::size_t total = writes.size();
    // Two batches of prepared writes: the writer thread stores one while the
    // workers read and project the next, so at most two batches of bodies and
    // projections are held however large the scan is. Declared before the
    // pool, so that they outlive any loop still running when a failure unwinds.
    std::vector<PreparedWrite> current(std::min(total, kBatchSize));
    std::vector<PreparedWrite> upcoming(current.size());
    // The workers also tokenise the full-text rows, which the writer would
    // otherwise do inside each batch's transaction. One thread gains nothing.
    std::optional<FullTextTokenizer> tokenizer;
    const std::size_t workers = workersFor(total);
    if (workers > 0) tokenizer.emplace();
    std::array<TokenBudget, 2> budgets;
    RecordingContext currentRecording{tokenizer ? &*tokenizer : nullptr, &budgets[0]};
    RecordingContext upcomingRecording{currentRecording.tokenizer, &budgets[1]};
    support::WorkerPool pool(workers);

    // One invalid document refuses the whole scan before anything is written;
    // the failure reported is that of the first invalid one. The first batch
    // is kept from this pass instead of being read again.
    pool.run(total, [&](std::size_t i) {
        WorkspaceIndex::DocumentWrite write = writes.at(i);
        validateDocument(write);
        if (i < current.size()) current[i].prepare(std::move(write), currentRecording);
    });

    return translatingSqlErrors("Could not synchronize indexed documents.", kRunSyncHint, [&] {
        WorkspaceIndex::DocumentScanReport report;
        report.unchanged = unchangedCount;
        report.removed = static_cast<int>(removedDocumentIds.size());
        StatementCache statements;
        std::int64_t applied = 0;
        for (std::size_t start = 0; start < total; start += kBatchSize) {
            const std::size_t size = std::min(kBatchSize, total - start);
            const std::size_t nextStart = start + kBatchSize;
            const std::size_t nextSize = nextStart < total ? std::min(kBatchSize, total - nextStart) : 0;
            if (nextSize > 0) {
                upcomingRecording.budget->reset();
                pool.begin(nextSize, [&, nextStart](std::size_t i) {
                    upcoming[i].prepare(writes.at(nextStart + i), upcomingRecording);
                });
            }
            DocumentBatchReport counts = index_.executeTransaction([&](SqliteConnection& connection) {
                return applyDocumentBatch(connection, statements.on(connection),
                                          std::span<const PreparedWrite>(current.data(), size));
            });
            report.upserted += counts.upserted;
            report.metadataUpdated += counts.metadataUpdated;
            applied += static_cast<std::int64_t>(size);
            if (progress) progress(applied);
            if (nextSize > 0) {
                pool.wait();  // a source that failed to read fails here, after the committed batch
                current.swap(upcoming);
                std::swap(currentRecording, upcomingRecording);
            }
        }
        const std::span<const std::int64_t> removed(removedDocumentIds);
        for (std::size_t start = 0; start < removed.size(); start += kBatchSize) {
            auto batch = removed.subspan(start, std::min(kBatchSize, removed.size() - start));
            index_.executeTransaction([&](SqliteConnection& connection) {
                deleteDocumentsInBatch(connection, statements.on(connection), batch);
            });
            applied += static_cast<std::int64_t>(batch.size());
            if (progress) progress(applied);
        }
        return report;
    });
}

namespace {

// Also tells `status` whether each document is ready.
template <class Status>
void visitSnapshotRows(SqliteStatement& query, const WorkspaceIndex::SnapshotVisitor& visit, Status&& status) {
    while (query.step()) {
        const std::int64_t id = query.columnInt64(0);
        visit({id, query.columnTextView(1), query.columnTextView(2), query.columnInt64(3), query.columnInt64(4)});
        status(id, query.columnTextView(5) == "ready");
    }
}

template <class Status>
void visitSnapshots(SqliteConnection& connection, const std::string& sql, const WorkspaceIndex::SnapshotVisitor& visit,
                    Status&& status) {
    translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
        auto query = connection.prepare(sql);
        visitSnapshotRows(query, visit, status);
    });
}

constexpr const char* kSnapshotColumns =
    "SELECT id, project_name, path, source_mtime_ns, source_size_bytes, extraction_status FROM documents";
constexpr const char* kSnapshotStripe =
    "SELECT id, project_name, path, source_mtime_ns, source_size_bytes, extraction_status FROM documents "
    "WHERE id >= ? AND id < ?";

// The rows of one stripe of ids, read on a helper connection: their numbers,
// and their texts back to back.
struct SnapshotStripe {
    struct Row {
        std::int64_t id;
        std::int64_t modifiedTimeNs;
        std::int64_t sizeBytes;
        std::size_t projectAt;
        std::size_t pathAt;
        std::uint32_t projectLength;
        std::uint32_t pathLength;
        bool ready;
    };
    std::vector<Row> rows;
    std::string texts;
    bool read = false;  // false: the helper could not read it

    void clear() {
        rows.clear();
        texts.clear();
        read = false;
    }
};

// Reading every document row costs more than a scan of an unchanged project
// spends on anything else but the walk, and most of it is SQLite stepping
// through table pages. Helper connections read the rows in stripes of ids,
// a round of stripes ahead of the caller, which visits them strictly in id
// order, as the one table scan would. A stripe holds at most this many ids,
// so at most two rounds of stripes are held whatever the ids look like.
constexpr std::int64_t kStripeIds = 2048;
// Below this many ids opening the helpers costs more than it saves; above
// the other bound ids are so sparse that most stripes would be empty.
constexpr std::int64_t kMinStripedIds = 4 * kStripeIds;
constexpr std::int64_t kMaxStripes = 4096;
constexpr std::size_t kMaxSnapshotReaders = 4;

void appendGap(std::vector<std::uint8_t>& gaps, std::uint64_t gap) {
    while (gap >= 0x80) {
        gaps.push_back(static_cast<std::uint8_t>(gap | 0x80));
        gap >>= 7;
    }
    gaps.push_back(static_cast<std::uint8_t>(gap));
}

// Ascending positive ids kept as appendGap wrote them, read back one by one.
class GapReader {
public:
    explicit GapReader(const std::vector<std::uint8_t>& gaps) : gaps_(gaps) {}

    bool next(std::int64_t& id) {
        std::uint64_t gap = 0;
        for (int shift = 0; at_ < gaps_.size(); shift += 7) {
            const std::uint8_t byte = gaps_[at_++];
            gap |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                id_ += static_cast<std::int64_t>(gap);
                id = id_;
                return true;
            }
        }
        return false;
    }

private:
    const std::vector<std::uint8_t>& gaps_;
    std::size_t at_ = 0;
    std::int64_t id_ = 0;
};

// The full-text rows' ids, ascending, as gaps; absent when they are not all
// positive and ascending or cannot be read.
std::optional<std::vector<std::uint8_t>> readFullTextGaps(SqliteConnection& connection) {
    std::vector<std::uint8_t> gaps;
    auto ids = connection.prepare(kFullTextRowIds);
    std::int64_t last = 0;
    while (ids.step()) {
        const std::int64_t id = ids.columnInt64(0);
        if (id <= last) return std::nullopt;
        appendGap(gaps, static_cast<std::uint64_t>(id - last));
        last = id;
    }
    return gaps;
}

}  // namespace

SqliteDocumentStore::Stamp SqliteDocumentStore::stamp(SqliteConnection& connection) const {
    auto version = connection.prepare("PRAGMA data_version");
    const std::int64_t dataVersion = version.step() ? version.columnInt64(0) : -1;
    return {connection.handle(), index_.writeGeneration(), connection.totalChanges(), dataVersion};
}

std::vector<WorkspaceIndex::DocumentSnapshot> SqliteDocumentStore::documentSnapshots() {
    std::vector<WorkspaceIndex::DocumentSnapshot> snapshots;
    visitSnapshots(index_.requireWriteConnection(), std::string(kSnapshotColumns) + " ORDER BY project_name, path",
                   [&](const WorkspaceIndex::DocumentSnapshotView& snapshot) {
                       snapshots.push_back({snapshot.id, std::string(snapshot.project), std::string(snapshot.path),
                                            snapshot.modifiedTimeNs, snapshot.sizeBytes});
                   },
                   [](std::int64_t, bool) {});
    return snapshots;
}

void SqliteDocumentStore::visitDocumentSnapshots(const WorkspaceIndex::SnapshotVisitor& visit) {
    readyIdsSeen_.reset();
    SqliteConnection& connection = index_.requireWriteConnection();
    // Taken before the read, so a commit of another connection during it
    // makes the ids too old rather than passing unseen.
    ReadyIds seen{{}, translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint,
                                           [&] { return stamp(connection); }),
                  std::nullopt};
    bool ascending = true;
    std::int64_t last = 0;
    const auto status = [&](std::int64_t id, bool ready) {
        if (!ready || !ascending) return;
        if (id <= last) {
            ascending = false;
            return;
        }
        appendGap(seen.gaps, static_cast<std::uint64_t>(id - last));
        last = id;
    };
    // In the table's own order: going through the (project, path) index would
    // cost a table lookup per document, three times the whole read. That is
    // id order, as the look for missing full-text rows needs it; should the
    // ids come otherwise, they are read again there.
    if (!visitSnapshotStripes(connection, visit, status, seen.fullTextGaps)) {
        visitSnapshots(connection, kSnapshotColumns, visit, status);
    }
    if (ascending) readyIdsSeen_ = std::move(seen);
}

bool SqliteDocumentStore::visitSnapshotStripes(SqliteConnection& connection,
                                               const WorkspaceIndex::SnapshotVisitor& visit,
                                               const std::function<void(std::int64_t, bool)>& status,
                                               std::optional<std::vector<std::uint8_t>>& fullTextGaps) {
    const std::optional<std::filesystem::path> file = index_.writeDatabaseFile();
    const std::size_t readers = support::usefulThreadCount(kMaxSnapshotReaders);
    // Helpers see only what is committed, so the write connection must hold nothing uncommitted.
    if (!file || readers < 2 || !connection.isAutocommit()) return false;
    std::int64_t first = 0;
    std::int64_t last = 0;
    translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
        // Two subqueries: each is one step to an end of the table, where
        // min and max side by side read every row.
        auto bounds = connection.prepare("SELECT (SELECT min(id) FROM documents), (SELECT max(id) FROM documents)");
        if (bounds.step() && !bounds.isNull(0)) {
            first = bounds.columnInt64(0);
            last = bounds.columnInt64(1);
        }
    });
    if (first < 1 || last < first || last > std::numeric_limits<std::int64_t>::max() - kStripeIds) return false;
    const std::int64_t span = last - first + 1;
    if (span < kMinStripedIds || span / kStripeIds >= kMaxStripes) return false;
    const std::int64_t stripes = (span + kStripeIds - 1) / kStripeIds;
    const auto stripeStart = [&](std::int64_t stripe) { return first + stripe * kStripeIds; };

    // Each helper has its own connection; a helper that cannot open or read
    // leaves its stripe unread, and this thread reads it on the write connection.
    std::vector<std::optional<SqliteConnection>> helpers(readers);
    std::vector<std::optional<SqliteStatement>> queries(readers);
    std::vector<char> broken(readers, 0);  // one byte each: helpers set theirs at the same time
    std::vector<SnapshotStripe> current(readers);
    std::vector<SnapshotStripe> upcoming(readers);
    // The full-text rows' ids, which the look for missing rows compares with
    // the ready ones, are read beside the stripes; should that fail, the look
    // reads them itself. Joined before this returns or throws.
    std::optional<std::vector<std::uint8_t>> fullText;
    std::thread fullTextReader([&] {
        try {
            SqliteConnection reader = index_.openVerifiedTextReadConnection(*file);
            reader.execute("PRAGMA cache_size = -256");
            fullText = readFullTextGaps(reader);
        } catch (...) {
            fullText.reset();
        }
    });
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joiner{fullTextReader};
    support::WorkerPool pool(readers);
    const auto readRound = [&](std::vector<SnapshotStripe>& round, std::int64_t firstStripe) {
        return [&, firstStripe](std::size_t i) {
            SnapshotStripe& stripe = round[i];
            stripe.clear();
            const std::int64_t number = firstStripe + static_cast<std::int64_t>(i);
            if (number >= stripes || broken[i]) return;
            try {
                if (!helpers[i]) {
                    helpers[i].emplace(index_.openVerifiedTextReadConnection(*file));
                    // A page is read once, in order: a few suffice, and the
                    // default cache would hold 2 MiB per helper for nothing.
                    helpers[i]->execute("PRAGMA cache_size = -256");
                    queries[i].emplace(helpers[i]->prepare(kSnapshotStripe));
                }
                SqliteStatement& query = *queries[i];
                query.reset();
                query.bind(1, stripeStart(number)).bind(2, stripeStart(number) + kStripeIds);
                while (query.step()) {
                    const std::string_view project = query.columnTextView(1);
                    const std::string_view path = query.columnTextView(2);
                    stripe.rows.push_back({query.columnInt64(0), query.columnInt64(3), query.columnInt64(4),
                                           stripe.texts.size(), stripe.texts.size() + project.size(),
                                           static_cast<std::uint32_t>(project.size()),
                                           static_cast<std::uint32_t>(path.size()), query.columnTextView(5) == "ready"});
                    stripe.texts.append(project).append(path);
                }
                query.reset();
                stripe.read = true;
            } catch (...) {
                stripe.clear();
                broken[i] = 1;
            }
        };
    };
    const auto visitRound = [&](std::vector<SnapshotStripe>& round, std::int64_t firstStripe) {
        for (std::size_t i = 0; i < round.size(); ++i) {
            const std::int64_t number = firstStripe + static_cast<std::int64_t>(i);
            if (number >= stripes) return;
            const SnapshotStripe& stripe = round[i];
            if (!stripe.read) {
                translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
                    auto query = connection.prepare(kSnapshotStripe);
                    query.bind(1, stripeStart(number)).bind(2, stripeStart(number) + kStripeIds);
                    visitSnapshotRows(query, visit, status);
                });
                continue;
            }
            const std::string_view texts = stripe.texts;
            for (const SnapshotStripe::Row& row : stripe.rows) {
                visit({row.id, texts.substr(row.projectAt, row.projectLength), texts.substr(row.pathAt, row.pathLength),
                       row.modifiedTimeNs, row.sizeBytes});
                status(row.id, row.ready);
            }
        }
    };

    const auto roundSize = static_cast<std::int64_t>(readers);
    pool.run(readers, readRound(current, 0));
    for (std::int64_t start = 0; start < stripes; start += roundSize) {
        const bool more = start + roundSize < stripes;
        if (more) pool.begin(readers, readRound(upcoming, start + roundSize));
        try {
            visitRound(current, start);
        } catch (...) {
            if (more) pool.wait();
            throw;
        }
        if (more) {
            pool.wait();
            current.swap(upcoming);
        }
    }
    fullTextReader.join();
    fullTextGaps = std::move(fullText);
    return true;
}

std::vector<WorkspaceIndex::ExtractionWork> SqliteDocumentStore::extractionWork() {
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not read extraction work.", kRunSyncHint, [&] {
        auto query = connection.prepare(
            "SELECT id, project_name, path, file_type, source_hash FROM documents "
            "WHERE file_type IN ('pdf', 'office', 'epub', 'image', 'audio', 'video') "
            "AND extraction_status = 'pending' AND source_hash IS NOT NULL ORDER BY project_name, path");
        std::vector<WorkspaceIndex::ExtractionWork> work;
        while (query.step()) {
            work.push_back({query.columnInt64(0), query.columnText(1), query.columnText(2),
                            SqliteWorkspaceIndex::parseFileType(query.columnText(3)), query.columnText(4)});
        }
        return work;
    });
}

SqliteDocumentStore::StoredDocument SqliteDocumentStore::readStoredDocument(SqliteConnection& connection,
                                                                            std::int64_t documentId) {
    auto query = connection.prepare("SELECT title, path, content_hash, extraction_status FROM documents WHERE id = ?");
    query.bind(1, documentId);
    if (!query.step()) throw SqliteError("document does not exist: " + std::to_string(documentId));
    return {query.columnText(0), query.columnText(1), query.columnNullableText(2), query.columnText(3)};
}

void SqliteDocumentStore::publishDocumentExtraction(SqliteConnection& connection, std::int64_t documentId,
                                                    const std::string& contentHash, const std::string& body) {
    const StoredDocument stored = readStoredDocument(connection, documentId);
    auto content = connection.prepare(kUpsertContent);
    upsertContent(content, contentHash, body);
    if (stored.extractionStatus == "ready" && stored.contentHash == contentHash) {
        // Same content: naming no indexed column keeps the full-text row and embeddings.
        connection.prepare("UPDATE documents SET updated_at = CURRENT_TIMESTAMP WHERE id = ?").bind(1, documentId).run();
        SqliteWorkspaceIndex::requireSingleRowUpdated(connection.changes(), "extraction document");
        return;
    }
    connection
        .prepare("UPDATE documents SET content_hash = ?, extraction_status = 'ready', updated_at = CURRENT_TIMESTAMP "
                 "WHERE id = ?")
        .bind(1, contentHash)
        .bind(2, documentId)
        .run();
    SqliteWorkspaceIndex::requireSingleRowUpdated(connection.changes(), "extraction document");
    connection.prepare(kDeleteFullTextRow).bind(1, documentId).run();
    auto insert = connection.prepare(kInsertFullTextRow);
    insertFullTextIndexRow(insert, documentId, stored.title, stored.path, body);
}

void SqliteDocumentStore::publishExtraction(std::int64_t documentId, const std::string& contentHash,
                                            const std::string& body) {
    SqliteWorkspaceIndex::requireNonBlank(contentHash, "content hash");
    if (support::Hashing::sha256HexUtf8(body) != contentHash) {
        failOperation("Extracted content hash does not match its body.", kRetrySystemCommandHint);
    }
    translatingSqlErrors("Could not publish extracted content.", kRunExtractHint, [&] {
        index_.executeTransaction([&](SqliteConnection& connection) {
            publishDocumentExtraction(connection, documentId, contentHash, body);
        });
    });
}

void SqliteDocumentStore::failExtraction(std::int64_t documentId) {
    translatingSqlErrors("Could not record extraction failure.", kRunExtractHint, [&] {
        index_.executeTransaction([&](SqliteConnection& connection) {
            connection
                .prepare("UPDATE documents SET content_hash = NULL, extraction_status = 'failed', "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?")
                .bind(1, documentId)
                .run();
            SqliteWorkspaceIndex::requireSingleRowUpdated(connection.changes(), "extraction document");
        });
    });
}

void SqliteDocumentStore::invalidateExtractionForRecipeChanges(const std::map<FileType, std::string>& desired) {
    auto recipe = [&](FileType type, const char* label) -> const std::string& {
        auto found = desired.find(type);
        if (found == desired.end()) throw support::MissingValue(label);
        return found->second;
    };
    const std::string& pdf = recipe(FileType::PDF, "PDF recipe");
    const std::string& office = recipe(FileType::OFFICE, "Office recipe");
    const std::string& epub = recipe(FileType::EPUB, "EPUB recipe");
    const std::string& image = recipe(FileType::IMAGE, "image recipe");
    const std::string& audio = recipe(FileType::AUDIO, "audio recipe");
    const std::string& video = recipe(FileType::VIDEO, "video recipe");
    if (audio != video) failOperation("Audio and video must use the same media recipe.", kRetrySystemCommandHint);

    translatingSqlErrors("Could not invalidate documents for extraction recipe changes.", kRunExtractHint, [&] {
        invalidateExtractionForRecipeChange("active.extraction.pdf_recipe_id", pdf, {"pdf"});
        invalidateExtractionForRecipeChange("active.extraction.office_recipe_id", office, {"office"});
        invalidateExtractionForRecipeChange("active.extraction.epub_recipe_id", epub, {"epub"});
        invalidateExtractionForRecipeChange("active.extraction.image_recipe_id", image, {"image"});
        invalidateExtractionForRecipeChange("active.extraction.media_recipe_id", audio, {"audio", "video"});
    });
}

void SqliteDocumentStore::invalidateExtractionForRecipeChange(const std::string& recipeKey,
                                                              const std::string& recipeId,
                                                              const std::vector<std::string>& fileTypes) {
    if (index_.hasActiveRecipe(recipeKey, recipeId)) return;
    const std::string requeue =
        "UPDATE documents SET content_hash = NULL, extraction_status = 'pending', updated_at = CURRENT_TIMESTAMP "
        "WHERE id IN (SELECT id FROM documents WHERE file_type IN (" +
        SqliteWorkspaceIndex::parameterMarkers(fileTypes.size()) +
        ") AND source_hash IS NOT NULL AND extraction_status IN ('ready', 'failed') LIMIT " +
        std::to_string(kBatchSize) + ")";
    while (true) {
        std::int64_t changed = index_.executeTransaction([&](SqliteConnection& connection) {
            connection.prepare(requeue).bindStringParameters(1, fileTypes).run();
            return connection.changes();
        });
        if (changed == 0) break;
    }
    index_.executeTransaction([&](SqliteConnection& connection) {
        SqliteWorkspaceIndex::publishActiveRecipe(connection, recipeKey, recipeId);
    });
}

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
    {
        SqliteConnection& connection = index_.requireWriteConnection();
        std::optional<ReadyIds> seen = std::move(readyIdsSeen_);
        readyIdsSeen_.reset();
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
    if (missing.empty()) return;

    // As in a scan: the workers project the next batch while the writer thread
    // stores the current one; the writer alone reads the bodies.
    struct Row {
        std::int64_t id = 0;
        ProjectedRow fullText;
    };
    std::vector<LexicalDocument> documents;
    std::vector<Row> current;
    std::vector<Row> upcoming;
    support::WorkerPool pool(workersFor(missing.size()));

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

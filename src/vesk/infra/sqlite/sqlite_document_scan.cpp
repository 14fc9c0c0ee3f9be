#include "vesk/infra/sqlite/sqlite_document_scan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vesk/infra/sqlite/sqlite_document_rows.hpp"
#include "vesk/infra/sqlite/sqlite_document_store.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_pipeline.hpp"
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

constexpr const char* kUpsertDocument =
    "INSERT INTO documents(project_name, path, source_hash, content_hash, title, source_mtime_ns, "
    "source_size_bytes, file_type, extraction_status, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(project_name, path) DO UPDATE SET source_hash = excluded.source_hash, "
    "content_hash = excluded.content_hash, title = excluded.title, source_mtime_ns = excluded.source_mtime_ns, "
    "source_size_bytes = excluded.source_size_bytes, file_type = excluded.file_type, "
    "extraction_status = excluded.extraction_status, updated_at = CURRENT_TIMESTAMP RETURNING id";

// The stored names of an enumeration's values up to `Last`, worked out once: a
// scan binds two per document, and lower-casing through ICU each time cost
// the writer thread more than the statement that uses them.
template <auto Last>
const std::string& storedNameUpTo(decltype(Last) value) {
    static const auto names = [] {
        std::array<std::string, static_cast<std::size_t>(Last) + 1> all;
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = support::toLowerRoot(domain::name(static_cast<decltype(Last)>(i)));
        }
        return all;
    }();
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() ? names[index] : names.back();  // as name() does for unknown values
}

const std::string& storedNameOf(FileType type) { return storedNameUpTo<FileType::OTHER>(type); }
const std::string& storedNameOf(ExtractionStatus status) { return storedNameUpTo<ExtractionStatus::FAILED>(status); }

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

void validateDocument(const WorkspaceIndex::DocumentWrite& document) {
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

}  // namespace

WorkspaceIndex::DocumentScanReport applyDocumentScan(SqliteWorkspaceIndex& index,
                                                     const WorkspaceIndex::DocumentWriteSource& writes,
                                                     const std::vector<std::int64_t>& removedDocumentIds,
                                                     int unchangedCount, const WorkspaceIndex::ScanProgress& progress,
                                                     std::size_t workers) {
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
            SqliteDocumentStore::DocumentBatchReport counts = index.executeTransaction([&](SqliteConnection& connection) {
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
            index.executeTransaction([&](SqliteConnection& connection) {
                deleteDocumentsInBatch(connection, statements.on(connection), batch);
            });
            applied += static_cast<std::int64_t>(batch.size());
            if (progress) progress(applied);
        }
        return report;
    });
}

WorkspaceIndex::DocumentScanReport SqliteDocumentStore::applyScan(const WorkspaceIndex::DocumentWriteSource& writes,
                                                                 const std::vector<std::int64_t>& removedDocumentIds,
                                                                 int unchangedCount,
                                                                 const WorkspaceIndex::ScanProgress& progress) {
    return applyDocumentScan(index_, writes, removedDocumentIds, unchangedCount, progress,
                             fullTextWorkersFor(writes.size()));
}

}  // namespace vesk::infra

#include "vesk/infra/sqlite/sqlite_document_store.hpp"

#include <algorithm>
#include <limits>

#include "vesk/domain/search/lexical_projector.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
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

// Streams the missing rows by ascending id, so each batch holds at most one
// batch of bodies in memory however large the workspace is.
constexpr const char* kMissingLexicalRows =
    "SELECT d.id, d.title, d.path, c.body FROM documents AS d JOIN contents AS c ON c.content_hash = d.content_hash "
    "WHERE d.extraction_status = 'ready' AND d.id > ? AND NOT EXISTS (SELECT 1 FROM fts_index WHERE rowid = d.id) "
    "ORDER BY d.id LIMIT ?";

std::string storedName(FileType type) { return support::toLowerRoot(domain::name(type)); }
std::string storedName(ExtractionStatus status) { return support::toLowerRoot(domain::name(status)); }

// The title column carries the path words too, so a path is searchable.
void insertFullTextIndexRow(SqliteStatement& insert, std::int64_t id, const std::string& title,
                            const std::string& path, const std::string& body) {
    insert.reset();
    insert.bind(1, id)
        .bind(2, domain::LexicalProjector::toProjection(title + " " + path))
        .bind(3, domain::LexicalProjector::toProjection(body))
        .run();
}

void upsertContent(SqliteStatement& upsert, const std::string& contentHash, const std::string& body) {
    upsert.reset();
    upsert.bind(1, contentHash).bind(2, body).run();
}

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
};

// Sets only the file metadata, which fires no trigger, so the full-text row and
// the embeddings of a document whose content did not change survive.
bool updateSourceMetadataIfContentMatches(SqliteConnection& connection, SqliteStatement& update,
                                          const WorkspaceIndex::DocumentWrite& document) {
    const std::string status = storedName(document.status);
    update.reset();
    update.bind(1, document.modifiedTimeNs)
        .bind(2, document.sizeBytes)
        .bind(3, document.project)
        .bind(4, document.path)
        .bindNullableString(5, document.sourceHash)
        .bind(6, document.title)
        .bind(7, storedName(document.fileType))
        .bind(8, status)
        .bindNullableString(9, document.contentHash)
        .bind(10, status)
        .run();
    return connection.changes() == 1;
}

void persistDocument(ScanStatements& statements, const WorkspaceIndex::DocumentWrite& document) {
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
        .bind(8, storedName(document.fileType))
        .bind(9, storedName(document.status));
    if (!upsert.step()) throw SqliteError("document id missing after upsert");
    const std::int64_t id = upsert.columnInt64(0);
    upsert.reset();  // finish the statement before the next one runs
    statements.deleteFullText.reset();
    statements.deleteFullText.bind(1, id).run();
    if (ready) insertFullTextIndexRow(statements.insertFullText, id, document.title, document.path, *document.body);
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

SqliteDocumentStore::DocumentBatchReport SqliteDocumentStore::applyDocumentBatch(
    SqliteConnection& connection, std::span<const WorkspaceIndex::DocumentWrite> batch) {
    ScanStatements statements(connection);
    DocumentBatchReport report;
    for (const auto& document : batch) {
        if (updateSourceMetadataIfContentMatches(connection, statements.metadataOnly, document)) {
            ++report.metadataUpdated;
        } else {
            persistDocument(statements, document);
            ++report.upserted;
        }
    }
    return report;
}

void SqliteDocumentStore::deleteDocumentsInBatch(SqliteConnection& connection, std::span<const std::int64_t> ids) {
    auto remove =
        connection.prepare("DELETE FROM documents WHERE id IN (" + SqliteWorkspaceIndex::parameterMarkers(ids.size()) + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) remove.bind(static_cast<int>(i) + 1, ids[i]);
    remove.run();
}

WorkspaceIndex::DocumentScanReport SqliteDocumentStore::applyScan(
    const WorkspaceIndex::DocumentWriteSource& writes, const std::vector<std::int64_t>& removedDocumentIds,
    int unchangedCount, const WorkspaceIndex::ScanProgress& progress) {
    if (unchangedCount < 0) failOperation("Unchanged document count must not be negative.", kRetrySystemCommandHint);
    // One invalid document refuses the whole scan before anything is written.
    for (std::size_t i = 0; i < writes.size(); ++i) validateDocument(writes.at(i));

    return translatingSqlErrors("Could not synchronize indexed documents.", kRunSyncHint, [&] {
        WorkspaceIndex::DocumentScanReport report;
        report.unchanged = unchangedCount;
        report.removed = static_cast<int>(removedDocumentIds.size());
        std::int64_t applied = 0;
        for (std::size_t start = 0; start < writes.size(); start += kBatchSize) {
            std::vector<WorkspaceIndex::DocumentWrite> batch;
            for (std::size_t i = start; i < std::min(start + kBatchSize, writes.size()); ++i) {
                batch.push_back(writes.at(i));
            }
            DocumentBatchReport counts = index_.executeTransaction(
                [&](SqliteConnection& connection) { return applyDocumentBatch(connection, batch); });
            report.upserted += counts.upserted;
            report.metadataUpdated += counts.metadataUpdated;
            applied += static_cast<std::int64_t>(batch.size());
            if (progress) progress(applied);
        }
        const std::span<const std::int64_t> removed(removedDocumentIds);
        for (std::size_t start = 0; start < removed.size(); start += kBatchSize) {
            auto batch = removed.subspan(start, std::min(kBatchSize, removed.size() - start));
            index_.executeTransaction([&](SqliteConnection& connection) { deleteDocumentsInBatch(connection, batch); });
            applied += static_cast<std::int64_t>(batch.size());
            if (progress) progress(applied);
        }
        return report;
    });
}

std::vector<WorkspaceIndex::DocumentSnapshot> SqliteDocumentStore::documentSnapshots() {
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
        auto query = connection.prepare(
            "SELECT id, project_name, path, source_mtime_ns, source_size_bytes FROM documents "
            "ORDER BY project_name, path");
        std::vector<WorkspaceIndex::DocumentSnapshot> snapshots;
        while (query.step()) {
            snapshots.push_back({query.columnInt64(0), query.columnText(1), query.columnText(2), query.columnInt64(3),
                                 query.columnInt64(4)});
        }
        return snapshots;
    });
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
    struct BatchResult {
        std::size_t written = 0;
        std::int64_t lastId = 0;
    };
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    while (true) {
        BatchResult result = index_.executeTransaction([&](SqliteConnection& connection) {
            std::vector<LexicalDocument> batch;
            {
                auto select = connection.prepare(kMissingLexicalRows);
                select.bind(1, after).bind(2, static_cast<std::int64_t>(kBatchSize));
                while (select.step()) {
                    batch.push_back({select.columnInt64(0), select.columnText(1), select.columnText(2),
                                     select.columnText(3)});
                }
            }
            auto insert = connection.prepare(kInsertFullTextRow);
            for (const auto& document : batch) {
                insertFullTextIndexRow(insert, document.id, document.title, document.path, document.body);
            }
            return BatchResult{batch.size(), batch.empty() ? after : batch.back().id};
        });
        if (result.written < kBatchSize) break;
        after = result.lastId;
    }
}

}  // namespace vesk::infra

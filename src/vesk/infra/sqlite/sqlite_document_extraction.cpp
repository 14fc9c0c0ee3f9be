/*
 * Document rows move between extraction states here. The work list returns pending rows that have
 * a source hash; a published result makes a row ready and gives it a content hash, a failure makes
 * it failed and clears the hash, and a changed recipe turns ready and failed rows back to pending.
 * Writes go through the index's transactions, while the work list reads straight from its write
 * connection. Recipe identifiers are recorded after the re-queueing they cause, so the stored
 * identifier tells whether that work is complete.
 */
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/infra/sqlite/sqlite_document_rows.hpp"
#include "vesk/infra/sqlite/sqlite_document_store.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

// The extraction side of the document store: the work list, published results
// and failures, and re-queues when an extraction recipe changes.
namespace vesk::infra {

using app::WorkspaceIndex;
using domain::FileType;

namespace {

// Caps the rows that one re-queue transaction changes.
constexpr std::size_t kBatchSize = SqliteWorkspaceIndex::kBatchSize;

}  // namespace

std::vector<WorkspaceIndex::ExtractionWork> SqliteDocumentStore::extractionWork() {
    // Fetched outside the translating block, so an error raised here reaches the caller as it is.
    SqliteConnection& connection = index_.requireWriteConnection();
    // The recursion starts at the smallest project name and keeps asking for the smallest one
    // above it. For projects a and c it yields a, c and then NULL, where it stops; an empty table
    // yields just NULL. The NULL matches no project. INDEXED BY makes preparation fail if that
    // index is missing, so renaming or dropping it breaks this query.
    return translatingSqlErrors("Could not read extraction work.", kRunSyncHint, [&] {
        // Walked in (project, path) order, the list reads every document row
        // to find the few pending ones. The (project, status) index finds them
        // directly, one range per project; the projects themselves are found
        // by stepping that index from one name to the next.
        auto query = connection.prepare(
            "WITH RECURSIVE projects(name) AS (SELECT MIN(project_name) FROM documents UNION ALL "
            "SELECT (SELECT MIN(project_name) FROM documents WHERE project_name > projects.name) FROM projects "
            "WHERE projects.name IS NOT NULL) "
            "SELECT id, project_name, path, file_type, source_hash FROM documents "
            "INDEXED BY idx_documents_project_status_id "
            "WHERE project_name IN (SELECT name FROM projects) AND extraction_status = 'pending' "
            "AND file_type IN ('pdf', 'office', 'epub', 'image', 'audio', 'video') AND source_hash IS NOT NULL "
            "ORDER BY project_name, path");
        std::vector<WorkspaceIndex::ExtractionWork> work;
        while (query.step()) {
            // Column numbers follow the SELECT list, 0 for id up to 4 for source_hash, and must
            // change together with it.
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
    // A missing document is raised as an SqliteError so that it takes the same path as SQL
    // failures in the callers' translating blocks.
    if (!query.step()) throw SqliteError("document does not exist: " + std::to_string(documentId));
    // The content hash alone is read as nullable, because pending and failed rows have none.
    return {query.columnText(0), query.columnText(1), query.columnNullableText(2), query.columnText(3)};
}

void SqliteDocumentStore::publishDocumentExtraction(SqliteConnection& connection, std::int64_t documentId,
                                                    const std::string& contentHash, const std::string& body) {
    // Read before the updates below, which overwrite the old status and hash that the comparison
    // needs.
    const StoredDocument stored = readStoredDocument(connection, documentId);
    auto content = connection.prepare(kUpsertContent);
    // The body is stored under its hash before the document row is made to refer to it.
    upsertContent(content, contentHash, body);
    // An absent stored hash equals no string, so a document without content takes the full path
    // below. So does a matching hash on a row that is not ready.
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
    // Checked straight after the update, because the full-text statements that follow could
    // replace the connection's change count.
    SqliteWorkspaceIndex::requireSingleRowUpdated(connection.changes(), "extraction document");
    // The old full-text row goes first so that the insert replaces it. Title and path come from
    // the row read at the start, as extraction supplies only the body.
    connection.prepare(kDeleteFullTextRow).bind(1, documentId).run();
    auto insert = connection.prepare(kInsertFullTextRow);
    insertFullTextIndexRow(insert, documentId, stored.title, stored.path, body);
}

void SqliteDocumentStore::publishExtraction(std::int64_t documentId, const std::string& contentHash,
                                            const std::string& body) {
    SqliteWorkspaceIndex::requireNonBlank(contentHash, "content hash");
    // The hash is the key the body is stored under, so a mismatch would file text under the wrong
    // key. Checking before the transaction also keeps the hashing of a large body out of it.
    if (support::Hashing::sha256HexUtf8(body) != contentHash) {
        failOperation("Extracted content hash does not match its body.", kRetrySystemCommandHint);
    }
    translatingSqlErrors("Could not publish extracted content.", kRunExtractHint, [&] {
        // Body, document row and full-text row are written in one transaction, so they change
        // together.
        index_.executeTransaction([&](SqliteConnection& connection) {
            publishDocumentExtraction(connection, documentId, contentHash, body);
        });
    });
}

// The content hash is cleared along with the status change, so the row no longer names earlier
// content. The work list takes pending rows only, so a failed document is not offered again until
// something re-queues it, such as a recipe change.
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
    // Returns a reference into the caller's map, which stays valid because the map is not changed
    // during this call.
    auto recipe = [&](FileType type, const char* label) -> const std::string& {
        auto found = desired.find(type);
        if (found == desired.end()) throw support::MissingValue(label);
        return found->second;
    };
    // All six recipes are looked up before the first database change, so an incomplete map throws
    // with nothing re-queued.
    const std::string& pdf = recipe(FileType::PDF, "PDF recipe");
    const std::string& office = recipe(FileType::OFFICE, "Office recipe");
    const std::string& epub = recipe(FileType::EPUB, "EPUB recipe");
    const std::string& image = recipe(FileType::IMAGE, "image recipe");
    const std::string& audio = recipe(FileType::AUDIO, "audio recipe");
    const std::string& video = recipe(FileType::VIDEO, "video recipe");
    // Both types share the one media recipe key below, which has room for a single identifier.
    if (audio != video) failOperation("Audio and video must use the same media recipe.", kRetrySystemCommandHint);

    translatingSqlErrors("Could not invalidate documents for extraction recipe changes.", kRunExtractHint, [&] {
        // These calls commit separately. If a later one fails, the earlier types stay finished,
        // and a repeated call skips them because their recipes are already active.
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
    // An unchanged recipe ends here, leaving finished extractions alone.
    if (index_.hasActiveRecipe(recipeKey, recipeId)) return;
    // Only the markers and the batch limit are spliced in; the types are bound, two markers for
    // audio and video. The limit sits in a subquery because a plain UPDATE accepts LIMIT only in
    // specially built SQLite. Updated rows become pending and so drop out of the selection, which
    // is what lets the loop below end.
    const std::string requeue =
        "UPDATE documents SET content_hash = NULL, extraction_status = 'pending', updated_at = CURRENT_TIMESTAMP "
        "WHERE id IN (SELECT id FROM documents WHERE file_type IN (" +
        SqliteWorkspaceIndex::parameterMarkers(fileTypes.size()) +
        ") AND source_hash IS NOT NULL AND extraction_status IN ('ready', 'failed') LIMIT " +
        std::to_string(kBatchSize) + ")";
    // Short transactions repeat until one changes nothing. With a batch size of 100, say, 250
    // matching rows would take four rounds: 100, 100, 50 and 0.
    while (true) {
        std::int64_t changed = index_.executeTransaction([&](SqliteConnection& connection) {
            connection.prepare(requeue).bindStringParameters(1, fileTypes).run();
            // Read inside the transaction, before another statement on the connection can replace
            // the count.
            return connection.changes();
        });
        if (changed == 0) break;
    }
    // The recipe is recorded only after the last batch. If the loop is interrupted, the old
    // identifier remains and the next call carries on with the rest; recording it first would make
    // that call return early and leave rows from the old recipe in place.
    index_.executeTransaction([&](SqliteConnection& connection) {
        SqliteWorkspaceIndex::publishActiveRecipe(connection, recipeKey, recipeId);
    });
}

}  // namespace vesk::infra

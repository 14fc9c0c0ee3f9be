#include "vesk/infra/sqlite/sqlite_semantic_store.hpp"

#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::infra {

using app::WorkspaceIndex;

namespace {
// 16 MiB, in the negative-KiB form of the pragma; it stays on the write connection.
constexpr const char* kVectorWriteCacheSize = "PRAGMA cache_size = -16384";
}  // namespace

void SqliteSemanticStore::resetSemanticIndexForRecipe(const std::string& recipeId) {
    translatingSqlErrors("Could not reset the semantic index.", kRunEmbedHint, [&] {
        if (index_.hasActiveRecipe(kSemanticRecipeKey, recipeId)) return;
        index_.executeTransaction([&](SqliteConnection& connection) {
            // Deleting the chunks cascades to every embedding row.
            connection.execute("DELETE FROM vectors");
            connection.execute("DELETE FROM chunks");
            SqliteWorkspaceIndex::publishActiveRecipe(connection, kSemanticRecipeKey, recipeId);
        });
    });
}

std::vector<WorkspaceIndex::ChunkingWork> SqliteSemanticStore::chunkingWork(const std::vector<std::string>& projects) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty()) return {};
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan document chunking.", kRunEmbedHint, [&] {
        // Only tab, line feed, carriage return and blank count as empty here:
        // a body of other white space is still chunked.
        auto query = connection.prepare(
            "SELECT DISTINCT d.content_hash, c.body FROM documents AS d JOIN contents AS c "
            "ON c.content_hash = d.content_hash WHERE d.extraction_status = 'ready' AND d.project_name IN (" +
            SqliteWorkspaceIndex::parameterMarkers(names.size()) +
            ") AND length(trim(c.body, char(9) || char(10) || char(13) || ' ')) > 0 "
            "AND NOT EXISTS (SELECT 1 FROM chunks AS existing WHERE existing.content_hash = d.content_hash) "
            "ORDER BY d.content_hash");
        query.bindStringParameters(1, names);
        std::vector<WorkspaceIndex::ChunkingWork> work;
        while (query.step()) work.push_back({query.columnText(0), query.columnText(1)});
        return work;
    });
}

void SqliteSemanticStore::writeChunks(const std::string& contentHash,
                                      const std::vector<WorkspaceIndex::ChunkWrite>& chunks) {
    SqliteWorkspaceIndex::requireNonBlank(contentHash, "content hash");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].index != static_cast<int>(i)) {
            failOperation("Document chunks must have contiguous indexes.", kRetrySystemCommandHint);
        }
    }
    if (chunks.empty()) return;
    translatingSqlErrors("Could not write document chunks.", kRunEmbedHint, [&] {
        index_.executeTransaction([&](SqliteConnection& connection) {
            auto insert = connection.prepare(
                "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) "
                "VALUES (?, ?, ?, ?, ?, ?)");
            for (const auto& chunk : chunks) {
                insert.reset();
                insert.bind(1, contentHash)
                    .bind(2, chunk.index)
                    .bind(3, chunk.charStartOffset)
                    .bind(4, chunk.charEndOffset)
                    .bind(5, chunk.body)
                    .bind(6, chunk.tokenCount)
                    .run();
            }
        });
    });
}

std::vector<WorkspaceIndex::EmbeddingWork> SqliteSemanticStore::embeddingWork(const std::vector<std::string>& projects) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty()) return {};
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan embedding work.", kRunEmbedHint, [&] {
        // An embedding without its vector row counts as missing work.
        auto query = connection.prepare(
            "SELECT d.id, d.project_name, d.path, d.title, d.content_hash, c.chunk_index, c.body AS chunk_body "
            "FROM documents AS d JOIN chunks AS c ON c.content_hash = d.content_hash "
            "LEFT JOIN embeddings AS e ON e.document_id = d.id AND e.content_hash = d.content_hash "
            "AND e.chunk_index = c.chunk_index LEFT JOIN vectors AS v ON v.rowid = e.id "
            "WHERE d.extraction_status = 'ready' AND d.project_name IN (" +
            SqliteWorkspaceIndex::parameterMarkers(names.size()) +
            ") AND (e.id IS NULL OR v.rowid IS NULL) ORDER BY d.project_name, d.path, c.chunk_index");
        query.bindStringParameters(1, names);
        std::vector<WorkspaceIndex::EmbeddingWork> work;
        while (query.step()) {
            work.push_back({query.columnInt64(0), query.columnText(1), query.columnText(2), query.columnText(3),
                            query.columnText(4), query.columnInt(5), query.columnText(6)});
        }
        return work;
    });
}

void SqliteSemanticStore::writeEmbeddings(const std::vector<WorkspaceIndex::EmbeddingWrite>& embeddings) {
    // Every vector is checked before anything is written.
    for (const auto& embedding : embeddings) SqliteWorkspaceIndex::validateEmbeddingVector(embedding.vector);
    if (embeddings.empty()) return;
    translatingSqlErrors("Could not write embeddings and vectors.", kRunEmbedHint, [&] {
        index_.executeTransaction([&](SqliteConnection& connection) {
            // Each vector is written into a shared vec0 chunk blob of about
            // 3 MiB; with the default 2 MiB page cache every insert re-read the
            // blob's overflow pages. A cache that holds it makes writes ~2x faster.
            connection.execute(kVectorWriteCacheSize);
            auto upsert = connection.prepare(
                "INSERT INTO embeddings(document_id, content_hash, chunk_index, input_token_count, embedded_at) "
                "SELECT d.id, d.content_hash, ?, ?, CURRENT_TIMESTAMP FROM documents AS d "
                "WHERE d.id = ? AND d.extraction_status = 'ready' "
                "ON CONFLICT(document_id, chunk_index) DO UPDATE SET content_hash = excluded.content_hash, "
                "input_token_count = excluded.input_token_count, embedded_at = CURRENT_TIMESTAMP RETURNING id");
            auto deleteVector = connection.prepare("DELETE FROM vectors WHERE rowid = ?");
            // The project comes from the document, so the vector lands in its project's partition.
            auto insertVector = connection.prepare(
                "INSERT INTO vectors(rowid, project_name, embedding) SELECT ?, d.project_name, ? "
                "FROM embeddings AS e JOIN documents AS d ON d.id = e.document_id WHERE e.id = ?");
            for (const auto& embedding : embeddings) {
                upsert.reset();
                upsert.bind(1, embedding.chunkIndex).bind(2, embedding.inputTokenCount).bind(3, embedding.documentId);
                if (!upsert.step()) throw SqliteError("embedding id missing after upsert");
                const std::int64_t id = upsert.columnInt64(0);
                upsert.reset();
                deleteVector.reset();
                deleteVector.bind(1, id).run();
                insertVector.reset();
                insertVector.bind(1, id)
                    .bindBlob(2, SqliteWorkspaceIndex::serializeVectorAsBinary(*embedding.vector))
                    .bind(3, id)
                    .run();
            }
        });
    });
}

}  // namespace vesk::infra

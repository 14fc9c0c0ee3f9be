#include "vesk/infra/sqlite/sqlite_semantic_store.hpp"

#include <algorithm>

#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::infra {

using app::WorkspaceIndex;

namespace {
// 16 MiB, in the negative-KiB form of the pragma; it stays on the write connection.
constexpr const char* kVectorWriteCacheSize = "PRAGMA cache_size = -16384";

// Ready contents of the requested projects (parameters 1 to n) with no chunks
// and a body that is not blank by the product's white-space set (parameter
// n + 1). The CASE makes the chunk probe decide first: SQLite would otherwise
// test the body of every content, chunked or not, before the subquery, and a
// sync with nothing to chunk would read every body.
std::string unchunkedContent(std::size_t projects) {
    return "d.extraction_status = 'ready' AND d.project_name IN (" + SqliteWorkspaceIndex::parameterMarkers(projects) +
           ") AND CASE WHEN EXISTS (SELECT 1 FROM chunks AS existing WHERE existing.content_hash = d.content_hash) "
           "THEN 0 ELSE (SELECT length(trim(body, ?)) > 0 FROM contents WHERE content_hash = d.content_hash) END";
}

// Every chunk of a document with the document's embedding of it, if any.
constexpr const char* kPendingChunks =
    "FROM documents AS d JOIN chunks AS c ON c.content_hash = d.content_hash "
    "LEFT JOIN embeddings AS e ON e.document_id = d.id AND e.content_hash = d.content_hash "
    "AND e.chunk_index = c.chunk_index ";
// An embedding without its vector row counts as missing work. The vector's
// presence is asked of vectors_rowids, the sqlite-vec table that maps each
// row of `vectors` to its place in a chunk blob: vec0 adds its row on every
// insert and removes it on every delete, so it holds a rowid exactly when
// `vectors` does, and a lookup there reads no vector. Asking `vectors` itself
// opens the chunk blob of each row to answer.
constexpr const char* kWithoutVector =
    "(e.id IS NULL OR NOT EXISTS (SELECT 1 FROM vectors_rowids AS v WHERE v.rowid = e.id))";
// The rows of the two work lists, after "SELECT": ready documents whose
// content waits for chunks, and chunks of ready documents waiting for their
// embedding; parameters as above.
std::string unchunkedDocuments(std::size_t projects) {
    return " FROM documents AS d WHERE " + unchunkedContent(projects);
}

std::string chunksWithoutVector(std::size_t projects) {
    return std::string(" ") + kPendingChunks + "WHERE d.extraction_status = 'ready' AND d.project_name IN (" +
           SqliteWorkspaceIndex::parameterMarkers(projects) + ") AND " + kWithoutVector;
}

std::string chunkingCountSql(std::size_t projects) {
    return "SELECT COUNT(DISTINCT d.content_hash)" + unchunkedDocuments(projects);
}

std::string embeddingCountSql(std::size_t projects) { return "SELECT COUNT(*)" + chunksWithoutVector(projects); }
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

std::int64_t SqliteSemanticStore::chunkingWorkCount(const std::vector<std::string>& projects) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty()) return 0;
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan document chunking.", kRunEmbedHint, [&] {
        auto query = connection.prepare(chunkingCountSql(names.size()));
        query.bindStringParameters(1, names);
        query.bind(static_cast<int>(names.size()) + 1, SqliteWorkspaceIndex::whiteSpaceCharacters());
        return query.step() ? query.columnInt64(0) : 0;
    });
}

std::vector<WorkspaceIndex::ChunkingWork> SqliteSemanticStore::chunkingWorkPage(
    const std::vector<std::string>& projects, const std::optional<std::string>& afterContentHash, std::size_t limit) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty() || limit == 0) return {};
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan document chunking.", kRunEmbedHint, [&] {
        // The content_hash index gives the order and the start of the page,
        // so a page reads only its own documents; walked from the project
        // index instead, every page would test every unchunked body again.
        auto query = connection.prepare(
            "SELECT w.content_hash, c.body FROM (SELECT DISTINCT d.content_hash FROM documents AS d "
            "INDEXED BY idx_documents_content_hash WHERE " +
            unchunkedContent(names.size()) +
            " AND d.content_hash > ? ORDER BY d.content_hash LIMIT ?) AS w "
            "JOIN contents AS c ON c.content_hash = w.content_hash ORDER BY w.content_hash");
        query.bindStringParameters(1, names);
        const int next = static_cast<int>(names.size()) + 1;
        query.bind(next, SqliteWorkspaceIndex::whiteSpaceCharacters())
            .bind(next + 1, afterContentHash.value_or(""))
            .bind(next + 2, static_cast<std::int64_t>(limit));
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

std::int64_t SqliteSemanticStore::embeddingWorkCount(const std::vector<std::string>& projects) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty()) return 0;
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan embedding work.", kRunEmbedHint, [&] {
        auto query = connection.prepare(embeddingCountSql(names.size()));
        query.bindStringParameters(1, names);
        return query.step() ? query.columnInt64(0) : 0;
    });
}

std::vector<WorkspaceIndex::EmbeddingWork> SqliteSemanticStore::embeddingWorkPage(
    const std::vector<std::string>& projects, const std::optional<WorkspaceIndex::EmbeddingWork>& after,
    std::size_t limit) {
    std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty() || limit == 0) return {};
    // Project by project in the order of the whole list (binary, as SQL
    // sorts text), each one a range of the (project_name, path) index.
    std::sort(names.begin(), names.end());
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan embedding work.", kRunEmbedHint, [&] {
        auto query = connection.prepare(
            std::string("SELECT d.id, d.project_name, d.path, d.title, d.content_hash, c.chunk_index, "
                        "c.body AS chunk_body ") +
            kPendingChunks +
            "WHERE d.extraction_status = 'ready' AND d.project_name = ? AND d.path >= ? "
            "AND (d.path > ? OR c.chunk_index > ?) AND " +
            kWithoutVector + " ORDER BY d.path, c.chunk_index LIMIT ?");
        std::vector<WorkspaceIndex::EmbeddingWork> work;
        for (const std::string& name : names) {
            if (work.size() >= limit) break;
            if (after && name < after->project) continue;
            const bool resume = after && name == after->project;
            query.reset();
            query.bind(1, name)
                .bind(2, resume ? after->path : std::string())
                .bind(3, resume ? after->path : std::string())
                .bind(4, resume ? after->chunkIndex : -1)
                .bind(5, static_cast<std::int64_t>(limit - work.size()));
            while (query.step()) {
                work.push_back({query.columnInt64(0), query.columnText(1), query.columnText(2), query.columnText(3),
                                query.columnText(4), query.columnInt(5), query.columnText(6)});
            }
        }
        return work;
    });
}

bool SqliteSemanticStore::semanticIndexComplete(const std::vector<std::string>& projects) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty()) return false;
    SqliteConnection& connection = index_.requireWriteConnection();
    return translatingSqlErrors("Could not plan embedding work.", kRunEmbedHint, [&] {
        // Compiling the counts the record stands in for still finds a table
        // or column gone, as running them would.
        connection.prepare(chunkingCountSql(names.size()));
        connection.prepare(embeddingCountSql(names.size()));
        auto query = connection.prepare(
            "SELECT COUNT(*) FROM vesk_meta AS m JOIN vesk_meta AS r ON r.key = ? AND r.value = m.value "
            "WHERE m.key IN (" +
            SqliteWorkspaceIndex::parameterMarkers(names.size()) + ")");
        query.bind(1, kSemanticRecipeKey);
        for (std::size_t i = 0; i < names.size(); ++i) {
            query.bind(static_cast<int>(i) + 2, kCompletionKeyPrefix + names[i]);
        }
        return query.step() && query.columnInt64(0) == static_cast<std::int64_t>(names.size());
    });
}

bool SqliteSemanticStore::recordSemanticIndexComplete(const std::vector<std::string>& projects) {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty()) return false;
    return translatingSqlErrors("Could not plan embedding work.", kRunEmbedHint, [&] {
        return index_.executeTransaction([&](SqliteConnection& connection) {
            // A record holds to the recipe it was made under; without one there is nothing to hold it to.
            auto recipe = connection.prepare("SELECT 1 FROM vesk_meta WHERE key = ?");
            recipe.bind(1, kSemanticRecipeKey);
            if (!recipe.step()) return false;
            recipe.reset();
            auto unchunked = connection.prepare("SELECT EXISTS (SELECT 1" + unchunkedDocuments(names.size()) + ")");
            unchunked.bindStringParameters(1, names);
            unchunked.bind(static_cast<int>(names.size()) + 1, SqliteWorkspaceIndex::whiteSpaceCharacters());
            if (!unchunked.step() || unchunked.columnInt64(0) != 0) return false;
            auto pending = connection.prepare("SELECT EXISTS (SELECT 1" + chunksWithoutVector(names.size()) + ")");
            pending.bindStringParameters(1, names);
            if (!pending.step() || pending.columnInt64(0) != 0) return false;
            auto record = connection.prepare(
                "INSERT INTO vesk_meta(key, value, updated_at) SELECT ?, value, CURRENT_TIMESTAMP FROM vesk_meta "
                "WHERE key = ? ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP");
            for (const std::string& name : names) {
                record.reset();
                record.bind(1, kCompletionKeyPrefix + name).bind(2, kSemanticRecipeKey).run();
            }
            index_.keepChangesSoFar(connection);
            return true;
        });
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

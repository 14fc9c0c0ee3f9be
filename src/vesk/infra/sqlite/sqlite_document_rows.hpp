// The statements and row writes the document store's parts share: a body kept
// under its content hash, and a document's full-text row, projected from its
// title, path and body and written under the document's id. Stateless
// functions; a statement belongs to the thread that uses its connection.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

inline constexpr const char* kUpsertContent =
    "INSERT INTO contents(content_hash, body) VALUES (?, ?) "
    "ON CONFLICT(content_hash) DO UPDATE SET body = excluded.body";

inline constexpr const char* kDeleteFullTextRow = "DELETE FROM fts_index WHERE rowid = ?";
inline constexpr const char* kInsertFullTextRow = "INSERT INTO fts_index(rowid, title, body) VALUES (?, ?, ?)";

// The two columns of a full-text row. The title column carries the path words
// too, so a path is searchable.
struct FullTextRow {
    std::string title;
    std::string body;
};

FullTextRow projectFullTextRow(const std::string& title, const std::string& path, const std::string& body);

// Runs `insert` (kInsertFullTextRow) for the row, which must outlive the run.
void insertFullTextIndexRow(SqliteStatement& insert, std::int64_t id, const FullTextRow& row);
void insertFullTextIndexRow(SqliteStatement& insert, std::int64_t id, const std::string& title,
                            const std::string& path, const std::string& body);

// Runs `upsert` (kUpsertContent) for the body, which must outlive the run.
void upsertContent(SqliteStatement& upsert, const std::string& contentHash, const std::string& body);

}  // namespace vesk::infra

#include "vesk/infra/sqlite/sqlite_document_rows.hpp"

#include "vesk/domain/search/lexical_projector.hpp"

namespace vesk::infra {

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

}  // namespace vesk::infra

// Builders for the records a scan, an extraction and the embedding step hand
// to the index, and a fixture whose index is open on a fresh database with the
// lexical recipe active. Each test owns its objects; nothing is shared.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index_test_support.hpp"
#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/domain/search/lexical_projector.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::testing {

using DocumentWrite = app::WorkspaceIndex::DocumentWrite;
using domain::ExtractionStatus;
using domain::FileType;

inline std::string sha(const std::string& text) { return support::Hashing::sha256HexUtf8(text); }

inline const std::string kLexicalRecipe = sha("lexical recipe 1");

// A text file read directly: ready, with its body.
inline DocumentWrite textDocument(const std::string& project, const std::string& path, const std::string& body,
                                  const std::string& title = "") {
    DocumentWrite write;
    write.project = project;
    write.path = path;
    write.sourceHash = sha("source of " + body);
    write.contentHash = sha(body);
    write.title = title.empty() ? path : title;
    write.modifiedTimeNs = 1'000;
    write.sizeBytes = static_cast<std::int64_t>(body.size());
    write.fileType = FileType::TEXT;
    write.status = ExtractionStatus::READY;
    write.body = body;
    return write;
}

// A rich or media file waiting for extraction.
inline DocumentWrite pendingDocument(const std::string& project, const std::string& path, FileType type,
                                     const std::string& sourceBytes = "bytes") {
    DocumentWrite write;
    write.project = project;
    write.path = path;
    write.sourceHash = sha(sourceBytes + path);
    write.title = path;
    write.modifiedTimeNs = 2'000;
    write.sizeBytes = 10;
    write.fileType = type;
    write.status = ExtractionStatus::PENDING;
    return write;
}

inline app::WorkspaceIndex::EmbeddingWrite embeddingWrite(std::int64_t documentId, int chunkIndex,
                                                          std::vector<float> vector) {
    return {documentId, chunkIndex, 7, std::make_shared<const std::vector<float>>(std::move(vector))};
}

// A vector at `distance` from unitVector(1) along the second axis.
inline std::vector<float> vectorAt(float distance) {
    std::vector<float> vector = unitVector(1.0f);
    vector[1] = distance;
    return vector;
}

struct StoreFixture : IndexFixture {
    void SetUp() override {
        openNew();
        index.rebuildLexicalIndexForRecipe(kLexicalRecipe);
    }

    app::WorkspaceIndex::DocumentScanReport apply(const std::vector<DocumentWrite>& writes,
                                                  const std::vector<std::int64_t>& removed = {}) {
        return index.applyScan(writes, removed, 0, {});
    }

    std::int64_t idOf(const std::string& project, const std::string& path) {
        auto query = db().prepare("SELECT id FROM documents WHERE project_name = ? AND path = ?");
        query.bind(1, project).bind(2, path);
        EXPECT_TRUE(query.step()) << project << "/" << path;
        return query.columnInt64(0);
    }

    // The stored fts_index body of a document, or "<no row>".
    std::string fullTextBody(std::int64_t id) {
        return queryText(db(), "SELECT body FROM fts_index WHERE rowid = " + std::to_string(id));
    }

    std::int64_t count(const std::string& table) { return queryInt(db(), "SELECT COUNT(*) FROM " + table); }

    // Ready documents whose full-text row is missing or differs from the
    // projection of their title, path and body, plus full-text rows of no
    // ready document; 0 when the table is exactly what it must be. Also has
    // FTS5 check its index against the stored rows.
    std::int64_t fullTextMismatches() {
        db().execute("INSERT INTO fts_index(fts_index) VALUES ('integrity-check')");
        std::int64_t mismatches = queryInt(
            db(), "SELECT COUNT(*) FROM fts_index AS f WHERE NOT EXISTS "
                  "(SELECT 1 FROM documents AS d WHERE d.id = f.rowid AND d.extraction_status = 'ready')");
        auto rows = db().prepare(
            "SELECT d.title, d.path, c.body, f.title, f.body FROM documents AS d "
            "JOIN contents AS c ON c.content_hash = d.content_hash LEFT JOIN fts_index AS f ON f.rowid = d.id "
            "WHERE d.extraction_status = 'ready'");
        while (rows.step()) {
            using domain::LexicalProjector::toProjection;
            const bool intact = !rows.isNull(3) &&
                                rows.columnText(3) == toProjection(rows.columnText(0) + " " + rows.columnText(1)) &&
                                rows.columnText(4) == toProjection(rows.columnText(2));
            if (!intact) ++mismatches;
        }
        return mismatches;
    }

    // Counts the commits on the write connection while `action` runs.
    template <class Action>
    int commitsDuring(Action&& action) {
        int commits = 0;
        sqlite3_commit_hook(
            db().handle(),
            [](void* counter) {
                ++*static_cast<int*>(counter);
                return 0;  // let the commit go ahead
            },
            &commits);
        try {
            action();
        } catch (...) {
            sqlite3_commit_hook(db().handle(), nullptr, nullptr);
            throw;
        }
        sqlite3_commit_hook(db().handle(), nullptr, nullptr);
        return commits;
    }

    // Gives the content one chunk and the document its embedding and vector.
    void embed(std::int64_t documentId, const std::string& contentHash, const std::string& body) {
        index.writeChunks(contentHash, {{0, 0, static_cast<int>(body.size()), body, 1}});
        index.writeEmbeddings({embeddingWrite(documentId, 0, unitVector())});
    }

    // Records, in the temporary table fired, every insert into documents and
    // every update that would fire the documents_au or vector invalidation trigger.
    void watchDocumentTriggers() {
        db().execute(
            "CREATE TEMP TABLE fired(name TEXT);"
            "CREATE TEMP TRIGGER watch_insert AFTER INSERT ON main.documents "
            "BEGIN INSERT INTO fired VALUES ('insert'); END;"
            "CREATE TEMP TRIGGER watch_fts AFTER UPDATE OF project_name, path, content_hash, title, "
            "extraction_status ON main.documents BEGIN INSERT INTO fired VALUES ('documents_au'); END;"
            "CREATE TEMP TRIGGER watch_vectors AFTER UPDATE OF project_name, content_hash, extraction_status "
            "ON main.documents BEGIN INSERT INTO fired VALUES ('documents_vector_invalidate_au'); END;");
    }

    std::vector<std::string> firedTriggers() {
        std::vector<std::string> names;
        auto query = db().prepare("SELECT name FROM fired ORDER BY rowid");
        while (query.step()) names.push_back(query.columnText(0));
        return names;
    }
};

}  // namespace vesk::testing

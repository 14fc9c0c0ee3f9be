// Builders for the records a scan, an extraction and the embedding step hand
// to the index, and a fixture whose index is open on a fresh database with the
// lexical recipe active. Each test owns its objects; nothing is shared.
#pragma once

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

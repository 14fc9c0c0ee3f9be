// The carried index schema: its statement order, the objects a new database
// holds, the table checks and the triggers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index_test_support.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::testing {
namespace {

using infra::SqliteConnection;
using infra::SqliteError;
using infra::SqliteWorkspaceIndex;

// Reads the script text itself, without a database: each CREATE statement the pattern finds is
// noted as a type and a name, in script order, so that both a lost IF NOT EXISTS and a changed
// order show up.
TEST(IndexSchemaResource, StatementsRunInOrderAndAllToleratePriorCreation) {
    // Copied into a string because the regex iterators keep pointing into it through the whole
    // loop.
    const std::string sql(support::requireResource("db/schema.sql"));
    // The guard is an optional group, so CREATE TABLE contents without it still matches and is
    // reported by name below. A statement spelled another way, such as CREATE UNIQUE INDEX, is not
    // matched and needs a new alternative here.
    std::regex create(R"(CREATE (TABLE|INDEX|VIRTUAL TABLE|TRIGGER) (IF NOT EXISTS )?(\w+))");
    std::vector<std::pair<std::string, std::string>> found;
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), create); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE((*it)[2].matched) << (*it)[3] << " lacks IF NOT EXISTS";
        found.emplace_back((*it)[1], (*it)[3]);
    }
    // A vector, so the order counts: SQLite refuses an index or trigger on a table that does not
    // exist yet, hence documents stands before its two indexes and its triggers. A new object has
    // to be entered here at its place in the script.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"TABLE", "contents"},
        {"TABLE", "documents"},
        {"INDEX", "idx_documents_content_hash"},
        {"INDEX", "idx_documents_project_status_id"},
        {"TABLE", "chunks"},
        {"TABLE", "embeddings"},
        {"INDEX", "idx_embeddings_chunk"},
        {"VIRTUAL TABLE", "vectors"},
        {"VIRTUAL TABLE", "fts_index"},
        {"TABLE", "vesk_meta"},
        {"TRIGGER", "documents_ad"},
        {"TRIGGER", "documents_au"},
        {"TRIGGER", "embeddings_ad"},
        {"TRIGGER", "documents_vector_invalidate_au"},
    };
    EXPECT_EQ(found, expected);

    // The opening comment records the connection pragmas, which the code applies.
    const auto firstStatement = sql.find("CREATE TABLE");
    const auto wal = sql.find("PRAGMA journal_mode = WAL");
    const auto keys = sql.find("PRAGMA foreign_keys = ON");
    const auto busy = sql.find("PRAGMA busy_timeout = 5000");
    EXPECT_LT(wal, keys);
    EXPECT_LT(keys, busy);
    EXPECT_LT(busy, firstStatement);
}

using IndexSchema = IndexFixture;

// Asks SQLite's own catalogue what exists after the index has opened a new file, in two queries:
// one for tables, one for indexes and triggers. Comparing whole sets catches an extra object as
// well as a missing one.
TEST_F(IndexSchema, NewDatabaseHoldsExactlyTheSchemaObjectsAndTheDigestRow) {
    openNew();
    // Pairs of type and name, in a set because creation order does not matter here. The first
    // query drops a table whose name is a virtual table's name plus an underscore, so vectors_x
    // counts as part of vectors; a schema table with such a name would go unseen.
    std::set<std::pair<std::string, std::string>> objects;
    // Shadow tables of the virtual tables are theirs, not the schema's (sqlite-vec
    // does not declare all of its own as shadow tables).
    auto tables = db().prepare("SELECT t.name, t.type FROM pragma_table_list AS t WHERE t.schema = 'main' "
                               "AND t.type IN ('table', 'virtual') AND t.name NOT LIKE 'sqlite_%' AND NOT EXISTS "
                               "(SELECT 1 FROM pragma_table_list AS v WHERE v.type = 'virtual' "
                               "AND substr(t.name, 1, length(v.name) + 1) = v.name || '_')");
    while (tables.step()) objects.emplace(tables.columnText(1), tables.columnText(0));
    // Indexes and triggers of our own tables (the virtual tables' shadow tables carry their own).
    auto others = db().prepare("SELECT m.type, m.name FROM sqlite_master AS m WHERE m.type IN ('index', 'trigger') "
                               "AND m.name NOT LIKE 'sqlite_autoindex_%' AND m.tbl_name NOT IN "
                               "(SELECT name FROM pragma_table_list WHERE type = 'shadow')");
    while (others.step()) objects.emplace(others.columnText(0), others.columnText(1));

    const std::set<std::pair<std::string, std::string>> expected = {
        {"table", "contents"},
        {"table", "documents"},
        {"table", "chunks"},
        {"table", "embeddings"},
        {"table", "vesk_meta"},
        {"virtual", "vectors"},
        {"virtual", "fts_index"},
        {"index", "idx_documents_content_hash"},
        {"index", "idx_documents_project_status_id"},
        {"index", "idx_embeddings_chunk"},
        {"trigger", "documents_ad"},
        {"trigger", "documents_au"},
        {"trigger", "embeddings_ad"},
        {"trigger", "documents_vector_invalidate_au"},
    };
    EXPECT_EQ(objects, expected);

    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vesk_meta"), 1);
    // The digest is computed from the carried script at run time, so editing the schema needs no
    // new constant here.
    EXPECT_EQ(queryText(db(), "SELECT key || '=' || value FROM vesk_meta"),
              "database.schema.sha256=" + support::Hashing::sha256Hex(support::requireResource("db/schema.sql")));
    // WAL mode is stored in the database file, but foreign_keys and busy_timeout belong to a
    // connection. They are read on the index's write connection because another one need not have
    // them.
    EXPECT_EQ(queryText(db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(queryInt(db(), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(queryInt(db(), "PRAGMA busy_timeout"), 5000);
}

struct CheckCase {
    const char* name;
    // May hold markers such as {a}, which expandHashes fills in, and several statements; the case
    // counts as refused as soon as one of them fails.
    const char* sql;
    bool accepted;
};

// Every statement runs on a database holding contents 'a…', a ready document
// (id 1) on it, and its chunk 0.
const CheckCase kCheckCases[] = {
    {"valid ready document", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 'ok.md', '{a}', 0, 0)", true},
    {"valid pending rich document", "INSERT INTO documents(project_name, path, source_hash, source_mtime_ns, source_size_bytes, file_type, extraction_status) VALUES ('p', 'x.pdf', '{b}', 1, 2, 'pdf', 'pending')", true},
    {"valid failed document without source hash", "INSERT INTO documents(project_name, path, source_mtime_ns, source_size_bytes, file_type, extraction_status) VALUES ('p', 'x.png', 1, 2, 'image', 'failed')", true},
    {"a new lower-case file type", "INSERT INTO documents(project_name, path, source_mtime_ns, source_size_bytes, file_type, extraction_status) VALUES ('p', 'x.new', 1, 2, 'new_type2', 'pending')", true},
    {"a status outside ready, pending and failed", "INSERT INTO documents(project_name, path, source_mtime_ns, source_size_bytes, extraction_status) VALUES ('p', 'x.new', 1, 2, 'queued')", false},
    {"ready without content hash", "INSERT INTO documents(project_name, path, source_mtime_ns, source_size_bytes, extraction_status) VALUES ('p', 'r.md', 0, 0, 'ready')", false},
    {"pending with content hash", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes, extraction_status) VALUES ('p', 'q.md', '{a}', 0, 0, 'pending')", false},
    {"failed with content hash", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes, extraction_status) VALUES ('p', 'q.md', '{a}', 0, 0, 'failed')", false},
    {"path beginning with a slash", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', '/abs.md', '{a}', 0, 0)", false},
    {"empty path", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', '', '{a}', 0, 0)", false},
    {"empty project", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('', 'e.md', '{a}', 0, 0)", false},
    {"upper-case file type", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes, file_type) VALUES ('p', 'u.md', '{a}', 0, 0, 'Text')", false},
    {"empty file type", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes, file_type) VALUES ('p', 'u.md', '{a}', 0, 0, '')", false},
    {"upper-case status", "UPDATE documents SET extraction_status = 'READY' WHERE id = 1", false},
    {"negative modification time", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 'n.md', '{a}', -1, 0)", false},
    {"negative size", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 'n.md', '{a}', 0, -1)", false},
    {"upper-case source hash", "INSERT INTO documents(project_name, path, content_hash, source_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 's.md', '{a}', '{A}', 0, 0)", false},
    {"short source hash", "INSERT INTO documents(project_name, path, content_hash, source_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 's.md', '{a}', 'abc', 0, 0)", false},
    {"second row for the same path", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 'a.md', '{a}', 0, 0)", false},
    {"content that does not exist", "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) VALUES ('p', 'm.md', '{c}', 0, 0)", false},
    {"short content hash", "INSERT INTO contents(content_hash, body) VALUES ('abc', 'x')", false},
    {"upper-case content hash", "INSERT INTO contents(content_hash, body) VALUES ('{A}', 'x')", false},
    {"negative chunk index", "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) VALUES ('{a}', -1, 0, 1, 'x', 1)", false},
    {"chunk ending before it starts", "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) VALUES ('{a}', 1, 5, 4, 'x', 1)", false},
    {"negative token count", "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) VALUES ('{a}', 1, 0, 1, 'x', -1)", false},
    {"chunk of missing content", "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) VALUES ('{c}', 0, 0, 1, 'x', 1)", false},
    {"embedding of a missing chunk", "INSERT INTO embeddings(document_id, content_hash, chunk_index, input_token_count) VALUES (1, '{a}', 7, 1)", false},
    {"embedding of a missing document", "INSERT INTO embeddings(document_id, content_hash, chunk_index, input_token_count) VALUES (99, '{a}', 0, 1)", false},
    {"negative input token count", "INSERT INTO embeddings(document_id, content_hash, chunk_index, input_token_count) VALUES (1, '{a}', 0, -1)", false},
    {"second embedding of one chunk of a document", "INSERT INTO embeddings(document_id, content_hash, chunk_index, input_token_count) VALUES (1, '{a}', 0, 1); INSERT INTO embeddings(document_id, content_hash, chunk_index, input_token_count) VALUES (1, '{a}', 0, 2)", false},
    {"empty metadata key", "INSERT INTO vesk_meta(key, value) VALUES ('', 'x')", false},
    {"empty metadata value", "INSERT INTO vesk_meta(key, value) VALUES ('k', '')", false},
};

// Keeps the SQL readable by writing a 64-character hash as a short marker: {a} becomes 64 times a.
// {A} gives the same length in upper case, so a refusal of it is due to the letters and not to the
// length.
std::string expandHashes(std::string sql) {
    for (auto [marker, digit] : {std::pair{"{a}", 'a'}, {"{b}", 'b'}, {"{c}", 'c'}, {"{A}", 'A'}}) {
        // Searching from the start after each replacement comes to an end because the inserted
        // text has no brace and cannot form a marker again.
        for (auto pos = sql.find(marker); pos != std::string::npos; pos = sql.find(marker)) {
            sql.replace(pos, 3, hashOf(digit));
        }
    }
    return sql;
}

TEST_F(IndexSchema, TableChecksAcceptValidRowsAndRefuseBrokenOnes) {
    openNew();
    // Parents first: foreign keys are on, so the body has to exist before the document and the
    // chunk that name it. The offsets 0 to 6 span the six characters of 'body a'.
    db().execute(expandHashes(
        "INSERT INTO contents(content_hash, body) VALUES ('{a}', 'body a');"
        "INSERT INTO documents(id, project_name, path, content_hash, source_mtime_ns, source_size_bytes) "
        "VALUES (1, 'p', 'a.md', '{a}', 0, 0);"
        "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) "
        "VALUES ('{a}', 0, 0, 6, 'body a', 2);"));
    for (const auto& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        // Undoing each case keeps the starting rows the same. That matters after a refusal too:
        // the case with two embeddings fails at its second INSERT, and SQLite's default is to undo
        // just that statement, which would leave the first embedding behind.
        db().execute("SAVEPOINT check_case");
        try {
            db().execute(expandHashes(c.sql));
            EXPECT_TRUE(c.accepted) << "accepted a row the table must refuse";
        } catch (const SqliteError& error) {
            EXPECT_FALSE(c.accepted) << error.what();
            // Tells a refusal by a constraint from an error in the SQL, such as a misspelt column,
            // which fails with another code and would otherwise pass as a refusal.
            EXPECT_EQ(error.primaryCode(), SQLITE_CONSTRAINT) << error.what();
        }
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it
        // and, as it is the outermost one, ends the transaction it began.
        db().execute("ROLLBACK TO check_case; RELEASE check_case");
    }
}

// Content 'a' with chunk 0, a ready document 1 on it with its full-text row,
// embedding 10 with its vector.
class IndexTriggers : public IndexFixture {
protected:
    void SetUp() override {
        openNew();
        // The full-text row uses the document's id as its rowid, and body 'b' has no document
        // until the cascade test puts document 2 on it.
        db().execute(expandHashes(
            "INSERT INTO contents(content_hash, body) VALUES ('{a}', 'alpha'), ('{b}', 'beta');"
            "INSERT INTO documents(id, project_name, path, content_hash, title, source_mtime_ns, source_size_bytes) "
            "VALUES (1, 'p', 'a.md', '{a}', 'A', 1, 1);"
            "INSERT INTO fts_index(rowid, title, body) VALUES (1, 'a a md', 'alpha');"
            "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) "
            "VALUES ('{a}', 0, 0, 5, 'alpha', 1);"
            "INSERT INTO embeddings(id, document_id, content_hash, chunk_index, input_token_count) "
            "VALUES (10, 1, '{a}', 0, 1);"));
        // The vector takes its embedding's id, 10, as rowid; that shared number ties the two rows
        // together.
        db().prepare("INSERT INTO vectors(rowid, project_name, embedding) VALUES (10, 'p', ?)")
            .bindBlob(1, SqliteWorkspaceIndex::serializeVectorAsBinary(unitVector()))
            .run();
    }

    // These three look at single rows of SetUp by their unique ids, so each returns 1 while the
    // row is there and 0 once it is gone.
    std::int64_t fullTextRows() { return queryInt(db(), "SELECT COUNT(*) FROM fts_index WHERE rowid = 1"); }
    std::int64_t embeddingRows() { return queryInt(db(), "SELECT COUNT(*) FROM embeddings WHERE id = 10"); }
    std::int64_t vectorRows() { return queryInt(db(), "SELECT COUNT(*) FROM vectors WHERE rowid = 10"); }
};

struct TriggerCase {
    const char* statement;
    bool keepsFullText;
    // Also holds for the vector row, which has to share its embedding's fate.
    bool keepsEmbedding;
};

// The rows go when an UPDATE names a watched column, whether or not the value changes: title =
// title drops the full-text row although the title stays as it was. Title and path cost the
// full-text row alone; body hash, status and project cost the embedding as well.
TEST_F(IndexTriggers, UpdatesDropDerivedRowsExactlyWhenTheyNameAWatchedColumn) {
    const TriggerCase cases[] = {
        {"UPDATE documents SET source_mtime_ns = 5, source_size_bytes = 6, updated_at = CURRENT_TIMESTAMP WHERE id = 1", true, true},
        {"UPDATE documents SET source_hash = '{b}' WHERE id = 1", true, true},
        {"UPDATE documents SET title = title WHERE id = 1", false, true},
        {"UPDATE documents SET path = 'b.md' WHERE id = 1", false, true},
        {"UPDATE documents SET content_hash = content_hash WHERE id = 1", false, false},
        {"UPDATE documents SET extraction_status = 'ready' WHERE id = 1", false, false},
        {"UPDATE documents SET project_name = 'q' WHERE id = 1", false, false},
        {"DELETE FROM documents WHERE id = 1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // Without a fresh start, a row dropped by an earlier case would make a later case that
        // expects the loss pass for the wrong reason.
        db().execute("SAVEPOINT trigger_case");
        db().execute(expandHashes(c.statement));
        EXPECT_EQ(fullTextRows(), c.keepsFullText ? 1 : 0);
        EXPECT_EQ(embeddingRows(), c.keepsEmbedding ? 1 : 0);
        // Foreign keys cannot reach a virtual table, so the vector goes only if a trigger deletes
        // it along with the embedding.
        EXPECT_EQ(vectorRows(), c.keepsEmbedding ? 1 : 0) << "a vector row must follow its embedding";
        db().execute("ROLLBACK TO trigger_case; RELEASE trigger_case");
    }
}

TEST_F(IndexTriggers, DeletingContentCascadesToChunksEmbeddingsAndVectorsButNotWhileReferenced) {
    try {
        db().execute(expandHashes("DELETE FROM contents WHERE content_hash = '{a}'"));
        ADD_FAILURE() << "deleted a body a document still references";
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_CONSTRAINT) << error.what();
    }
    // The refused delete must leave the chunk too: no part of the cascade may remain.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM chunks"), 1);

    // Document 2 holds an embedding of a chunk of body 'a' (embeddings locate
    // chunks by their own hash); once document 1 is gone, 'a' is an orphan.
    db().execute(expandHashes(
        "INSERT INTO documents(id, project_name, path, content_hash, source_mtime_ns, source_size_bytes) "
        "VALUES (2, 'p', 'b.md', '{b}', 1, 1);"
        "INSERT INTO embeddings(id, document_id, content_hash, chunk_index, input_token_count) VALUES (11, 2, '{a}', 0, 1);"));
    db().prepare("INSERT INTO vectors(rowid, project_name, embedding) VALUES (11, 'p', ?)")
        .bindBlob(1, SqliteWorkspaceIndex::serializeVectorAsBinary(unitVector()))
        .run();
    // Removes the last document on body 'a'. Embedding 10 goes with its document, while 11 belongs
    // to document 2 and stays.
    db().execute("DELETE FROM documents WHERE id = 1");
    // An ASSERT, because the zero counts below prove a cascade only if this embedding was there to
    // be deleted.
    ASSERT_EQ(queryInt(db(), "SELECT COUNT(*) FROM embeddings WHERE id = 11"), 1);

    // The same delete as at the start now succeeds, and one statement clears the chain: body,
    // chunk, embedding 11, vector 11.
    db().execute(expandHashes("DELETE FROM contents WHERE content_hash = '{a}'"));
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM embeddings"), 0);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vectors"), 0);
    // Document 2 stands on body 'b', so losing an embedding of 'a' leaves it in place.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM documents WHERE id = 2"), 1);
}

}  // namespace
}  // namespace vesk::testing

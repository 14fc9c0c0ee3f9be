// The document side of the index on a real database file: scans applied,
// re-applied, changed, moved and removed; validation; batching and progress;
// extraction work, results and recipe re-queues; the full-text projection and
// its rebuild for a new lexical recipe as readers see it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store_test_support.hpp"
#include "vesk/infra/sqlite/sqlite_document_scan.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_pipeline.hpp"
#include "vesk/infra/sqlite/sqlite_full_text_tokens.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::testing {
namespace {

using app::AppError;
using infra::SqliteConnection;

// Advice given when the input itself is refused, by a scan's validation or for a recipe map; a
// failure in the database advises `vesk sync` instead.
constexpr const char* kRetryHint = "Run the corresponding `vesk system` command again.";

// The form in which text enters the full-text index: "Notes notes.md" becomes "notes notes md".
std::string projection(const std::string& text) { return domain::LexicalProjector::toProjection(text); }

// Builds an id for six file types; a new generation changes all of them at once, while overrides
// change single types. Overrides are applied last, so they can also break the rule that audio and
// video share an id, as one test below does.
std::map<FileType, std::string> recipes(const std::string& generation,
                                        const std::map<FileType, std::string>& overrides = {}) {
    std::map<FileType, std::string> map;
    for (FileType type : {FileType::PDF, FileType::OFFICE, FileType::EPUB, FileType::IMAGE}) {
        map[type] = sha(generation + std::string(domain::name(type)));
    }
    map[FileType::AUDIO] = map[FileType::VIDEO] = sha(generation + "media");
    for (const auto& [type, id] : overrides) map[type] = id;
    return map;
}

// --- A scan applied, re-applied unchanged, changed, moved and removed ---

struct DocumentStoreScan : StoreFixture {
    const std::string notesBody = "Quarterly report on tax returns";
    const std::string todoBody = "Buy milk";

    // Three kinds of start: a text with an embedding, a text without one, and a PDF that waits for
    // extraction. Just notes.md gets a chunk, an embedding and a vector, so the tests look for 1
    // of them if kept and 0 if dropped.
    void SetUp() override {
        StoreFixture::SetUp();
        auto report = apply({textDocument("alpha", "notes.md", notesBody, "Notes"),
                             textDocument("alpha", "todo.txt", todoBody),
                             pendingDocument("alpha", "scan.pdf", FileType::PDF)});
        // The pending PDF counts as written too. An ASSERT, since the ids looked up next mean
        // nothing if the scan went wrong.
        ASSERT_EQ(report.upserted, 3);
        notesId = idOf("alpha", "notes.md");
        todoId = idOf("alpha", "todo.txt");
        embed(notesId, sha(notesBody), notesBody);
    }

    std::int64_t notesId = 0;
    std::int64_t todoId = 0;
};

TEST_F(DocumentStoreScan, AFirstScanStoresBodiesDocumentsAndProjectedFullTextRows) {
    // Two bodies for three documents: the pending PDF has none yet.
    EXPECT_EQ(count("contents"), 2);
    EXPECT_EQ(count("documents"), 3);
    // The title column holds title and path projected together, "Notes" and "notes.md", so a file
    // can also be found by its name.
    EXPECT_EQ(queryText(db(), "SELECT title FROM fts_index WHERE rowid = " + std::to_string(notesId)),
              "notes notes md");
    EXPECT_EQ(fullTextBody(notesId), "quarterly report on tax returns");
    EXPECT_EQ(queryText(db(), "SELECT extraction_status || ' ' || file_type || ' ' || IFNULL(content_hash, 'null') "
                              "FROM documents WHERE path = 'scan.pdf'"),
              "pending pdf null");
    EXPECT_EQ(fullTextBody(idOf("alpha", "scan.pdf")), "<no row>");
}

TEST_F(DocumentStoreScan, ReapplyingAnUnchangedScanTouchesOnlyFileMetadata) {
    // Tampering with the row makes a rewrite visible: projecting the body again would replace
    // 'marker'.
    db().execute("UPDATE fts_index SET body = 'marker' WHERE rowid = " + std::to_string(notesId));
    watchDocumentTriggers();

    auto notes = textDocument("alpha", "notes.md", notesBody, "Notes");
    notes.modifiedTimeNs = 5'000;
    notes.sizeBytes = 99;
    // The 4 is the number of files the caller found unchanged; it comes back as the report's third
    // number.
    auto report = index.applyScan({notes, textDocument("alpha", "todo.txt", todoBody),
                                   pendingDocument("alpha", "scan.pdf", FileType::PDF)},
                                  {}, 4, {});

    // The report's numbers are, in order, written, metadata only, unchanged and removed.
    EXPECT_EQ(report, (app::WorkspaceIndex::DocumentScanReport{0, 3, 4, 0}));
    // The update may not even name title, path or the other watched columns, because the triggers
    // fire on a named column whose value stays the same and would drop the full-text row.
    EXPECT_TRUE(firedTriggers().empty());
    EXPECT_EQ(fullTextBody(notesId), "marker");  // the row was not rewritten
    EXPECT_EQ(count("embeddings"), 1);
    EXPECT_EQ(count("vectors"), 1);
    EXPECT_EQ(queryText(db(), "SELECT source_mtime_ns || '/' || source_size_bytes FROM documents WHERE id = " +
                                  std::to_string(notesId)),
              "5000/99");
}

TEST_F(DocumentStoreScan, AChangedBodyIsRewrittenAndLosesItsEmbeddings) {
    db().execute("UPDATE fts_index SET body = 'marker' WHERE rowid = " + std::to_string(notesId));
    const std::string changed = "Annual report";

    auto report = apply({textDocument("alpha", "notes.md", changed, "Notes")});

    EXPECT_EQ(report.upserted, 1);
    EXPECT_EQ(report.metadataUpdated, 0);
    // The row is updated in place. A delete and insert could give a new id and lose what refers to
    // the old one.
    EXPECT_EQ(idOf("alpha", "notes.md"), notesId);
    EXPECT_EQ(fullTextBody(notesId), "annual report");
    EXPECT_EQ(count("embeddings"), 0);
    EXPECT_EQ(count("vectors"), 0);
    // The old body waits for orphan clean-up.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM contents WHERE content_hash = '" + sha(notesBody) + "'"), 1);
    EXPECT_EQ(index.cleanOrphans(), 1);
}

TEST_F(DocumentStoreScan, ARemovedFileTakesItsRowsButLeavesItsBodyForCleanUp) {
    auto report = apply({}, {notesId});

    EXPECT_EQ(report.removed, 1);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM documents WHERE path = 'notes.md'"), 0);
    EXPECT_EQ(fullTextBody(notesId), "<no row>");
    EXPECT_EQ(count("embeddings"), 0);
    EXPECT_EQ(count("vectors"), 0);
    // Removing a document deletes no body, so both are still stored until cleanOrphans runs.
    EXPECT_EQ(count("contents"), 2);
    EXPECT_EQ(index.cleanOrphans(), 1);
    // The chunk hangs on the body and goes with it, not with the document.
    EXPECT_EQ(count("chunks"), 0);
}

TEST_F(DocumentStoreScan, AMovedFileSharesItsContentRowWithTheOldPath) {
    // A move is a write of the new path plus a removal of the old id. Writes run before removals,
    // so for a while both documents stand on the one content row, which is keyed by its hash.
    auto report = apply({textDocument("alpha", "archive/notes.md", notesBody, "Notes")}, {notesId});

    EXPECT_EQ(report.upserted, 1);
    EXPECT_EQ(report.removed, 1);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM contents WHERE content_hash = '" + sha(notesBody) + "'"), 1);
    const std::int64_t movedId = idOf("alpha", "archive/notes.md");
    EXPECT_EQ(fullTextBody(movedId), projection(notesBody));
    EXPECT_EQ(index.cleanOrphans(), 0);  // still referenced by the new path
    EXPECT_EQ(count("chunks"), 1);       // chunks follow the content, not the path
}

TEST_F(DocumentStoreScan, TwoPathsWithOneBodyShareItUntilBothAreGone) {
    apply({textDocument("beta", "copy.txt", todoBody)});
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM contents WHERE content_hash = '" + sha(todoBody) + "'"), 1);

    apply({}, {todoId});
    EXPECT_EQ(index.cleanOrphans(), 0);
    apply({}, {idOf("beta", "copy.txt")});
    EXPECT_EQ(index.cleanOrphans(), 1);
}

// --- Which re-scanned documents count as metadata-only updates ---

TEST_F(DocumentStoreScan, OnlyMatchingSourceTitleTypeAndContentGiveAMetadataOnlyUpdate) {
    struct Case {
        const char* name;
        std::function<DocumentWrite()> write;
        bool metadataOnly;
    };
    const Case cases[] = {
        {"same everything but times", [&] { return textDocument("alpha", "todo.txt", todoBody); }, true},
        {"source now unreadable",
         [&] {
             auto write = textDocument("alpha", "todo.txt", todoBody);
             // The stored row has a hash and the new write has none: that counts as a change, so
             // the document is written in full.
             write.sourceHash.reset();
             return write;
         },
         false},
        {"different title",
         [&] { return textDocument("alpha", "todo.txt", todoBody, "Shopping"); }, false},
        {"different source hash",
         [&] {
             auto write = textDocument("alpha", "todo.txt", todoBody);
             write.sourceHash = sha("other bytes");
             return write;
         },
         false},
        {"different file type",
         [&] {
             auto write = textDocument("alpha", "todo.txt", todoBody);
             write.fileType = FileType::OTHER;
             return write;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before. Its report is ignored, as it depends on what that case left
        // behind.
        apply({textDocument("alpha", "todo.txt", todoBody)});  // back to the stored state
        auto report = apply({c.write()});
        EXPECT_EQ(report.metadataUpdated, c.metadataOnly ? 1 : 0);
        EXPECT_EQ(report.upserted, c.metadataOnly ? 0 : 1);
    }

    // Absent matches absent: the first scan stores no source hash, the second finds the same state
    // and updates metadata only. SQL's = would not match here, since NULL = NULL is not true.
    auto unreadable = textDocument("alpha", "todo.txt", todoBody);
    unreadable.sourceHash.reset();
    apply({unreadable});
    EXPECT_EQ(apply({unreadable}).metadataUpdated, 1);
}

TEST_F(DocumentStoreScan, APendingRescanOfAnExtractedDocumentKeepsItsExtraction) {
    const std::int64_t pdfId = idOf("alpha", "scan.pdf");
    const std::string extracted = "Invoice total";
    // Turns the PDF into a ready document with a body, while later scans still send it as pending
    // without one.
    index.publishExtraction(pdfId, sha(extracted), extracted);
    // Starts after publishing, which itself updates watched columns.
    watchDocumentTriggers();

    auto rescanned = pendingDocument("alpha", "scan.pdf", FileType::PDF);
    rescanned.sizeBytes = 11;
    auto report = apply({rescanned});

    // The scan's pending must not be read as a change from ready: source hash, title and type are
    // the same, so the extracted text still belongs to the file.
    EXPECT_EQ(report.metadataUpdated, 1);
    EXPECT_TRUE(firedTriggers().empty());
    EXPECT_EQ(queryText(db(), "SELECT extraction_status FROM documents WHERE id = " + std::to_string(pdfId)), "ready");
    EXPECT_EQ(fullTextBody(pdfId), "invoice total");

    // A new title makes it a full write, and that stores the state the scan sends: pending, with
    // no body and no full-text row. The text has to be extracted again.
    rescanned.title = "Renamed";
    EXPECT_EQ(apply({rescanned}).upserted, 1);
    EXPECT_EQ(queryText(db(), "SELECT extraction_status FROM documents WHERE id = " + std::to_string(pdfId)),
              "pending");
    EXPECT_EQ(fullTextBody(pdfId), "<no row>");
}

// --- Validation, batching and failures ---

using DocumentStoreApply = StoreFixture;

TEST_F(DocumentStoreApply, OneInvalidDocumentRefusesTheWholeScanBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::function<void(DocumentWrite&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"blank project", [](DocumentWrite& w) { w.project = " "; }, "The project must not be blank."},
        {"blank path", [](DocumentWrite& w) { w.path = ""; }, "The path must not be blank."},
        {"negative time", [](DocumentWrite& w) { w.modifiedTimeNs = -1; },
         "Document file metadata must not be negative."},
        {"negative size", [](DocumentWrite& w) { w.sizeBytes = -1; }, "Document file metadata must not be negative."},
        {"ready without hash", [](DocumentWrite& w) { w.contentHash.reset(); }, "The content hash must not be blank."},
        {"ready with a foreign hash", [](DocumentWrite& w) { w.contentHash = sha("other"); },
         "Document content hash does not match its body."},
        {"pending with a hash",
         [](DocumentWrite& w) {
             // The body is cleared but the hash stays, so the hash alone has to cause the refusal;
             // the next case leaves just the body instead.
             w.status = ExtractionStatus::PENDING;
             w.body.reset();
         },
         "Pending and failed documents must not carry indexed content."},
        {"failed with a body",
         [](DocumentWrite& w) {
             w.status = ExtractionStatus::FAILED;
             w.contentHash.reset();
         },
         "Pending and failed documents must not carry indexed content."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = textDocument("alpha", "bad.md", "bad body");
        c.spoil(bad);
        // The valid document comes first, so a store that checked and wrote one by one would have
        // saved it before meeting the bad one.
        auto failure = appFailure([&] { apply({textDocument("alpha", "good.md", "good body"), bad}); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().code, AppError::Code::OPERATION_FAILED);
        EXPECT_EQ(failure->error().message, c.message);
        EXPECT_EQ(failure->error().remediation, kRetryHint);
        EXPECT_EQ(count("documents"), 0);
        EXPECT_EQ(count("contents"), 0);
    }

    auto noBody = textDocument("alpha", "bad.md", "x");
    // A ready document with a hash but no body raises MissingValue and not the AppException of the
    // cases above.
    noBody.body.reset();
    EXPECT_THROW(apply({noBody}), support::MissingValue);
    auto failure = appFailure([&] { index.applyScan({}, {}, -1, {}); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message, "Unchanged document count must not be negative.");
}

TEST_F(DocumentStoreApply, WritesAndRemovalsCommitInBatchesOfAHundredWithARunningCount) {
    std::vector<DocumentWrite> first;
    for (int i = 0; i < 120; ++i) first.push_back(textDocument("alpha", "old/" + std::to_string(i), "old " + std::to_string(i)));
    apply(first);
    std::vector<std::int64_t> removed;
    for (int i = 0; i < 120; ++i) removed.push_back(idOf("alpha", "old/" + std::to_string(i)));
    std::vector<DocumentWrite> writes;
    for (int i = 0; i < 250; ++i) writes.push_back(textDocument("alpha", "new/" + std::to_string(i), "new " + std::to_string(i)));

    std::vector<std::int64_t> progress;
    // A running counter of this thread, so the test looks at the difference and not at the value.
    const std::size_t replayedBefore = infra::FullTextTokenReplay::replayedOnThisThread();
    app::WorkspaceIndex::DocumentScanReport report;
    const int commits = commitsDuring([&] {
        report = index.applyScan(writes, removed, 0, [&](std::int64_t applied) { progress.push_back(applied); });
    });

    // Writes and removals are cut into batches separately: 250 writes give 100, 100 and 50, then
    // 120 removals give 100 and 20. The callback gets the running total after each batch, and each
    // batch is one commit, hence five.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{100, 200, 250, 350, 370}));
    EXPECT_EQ(commits, 5);
    EXPECT_EQ(report, (app::WorkspaceIndex::DocumentScanReport{250, 0, 0, 120}));
    EXPECT_EQ(count("documents"), 250);
    EXPECT_EQ(count("fts_index"), 250);
    EXPECT_EQ(fullTextMismatches(), 0);
    // With worker threads, FTS5 took both texts of every row from them instead
    // of tokenising again. The scan below with workers named checks this on
    // every machine; here it is the count the store picks for itself.
    if (infra::fullTextWorkersFor(writes.size()) > 0) {
        // 250 rows with a title and a body each make 500 texts.
        EXPECT_EQ(infra::FullTextTokenReplay::replayedOnThisThread() - replayedBefore, 500u);
    }

    progress.clear();
    EXPECT_EQ(index.applyScan({}, {}, 7, [&](std::int64_t applied) { progress.push_back(applied); }),
              (app::WorkspaceIndex::DocumentScanReport{0, 0, 7, 0}));
    // With no batch there is no call, not even one with 0.
    EXPECT_TRUE(progress.empty());
}

// Every stored byte of the full-text index: segments, structure, sizes.
std::vector<std::string> fullTextIndexBytes(SqliteConnection& connection) {
    std::vector<std::string> rows;
    // These are FTS5's own tables behind fts_index. hex makes their blobs comparable as text, and
    // the order by id makes two lists line up.
    for (const char* sql : {"SELECT id, hex(block) FROM fts_index_data ORDER BY id",
                            "SELECT id, hex(sz) FROM fts_index_docsize ORDER BY id"}) {
        auto query = connection.prepare(sql);
        while (query.step()) rows.push_back(std::to_string(query.columnInt64(0)) + ":" + query.columnText(1));
    }
    return rows;
}

// However many workers record tokens beside the writer (and whatever this
// machine's CPUs), the full-text index a scan builds is byte for byte the one
// plain SQL inserts of the same rows, in the same transactions, build; with
// workers, FTS5 takes every text's tokens from them.
TEST_F(DocumentStoreApply, AScanBuildsTheFullTextIndexPlainInsertsBuildWithAnyNumberOfWorkers) {
    const std::string texts[] = {"Quarterly REPORT on tax returns, filed; re-filed!",
                                 "Ça coûte 3,50 € — naïve café façade", "漢字とかな 混じり文 emoji 🙂 ok", "",
                                 "Running runners ran far"};
    std::vector<DocumentWrite> writes;
    for (int i = 0; i < 250; ++i) {
        const std::string n = std::to_string(i);
        // The number at the end makes the bodies differ, so each has its own hash; even the empty
        // text becomes " 3", then " 8".
        writes.push_back(textDocument("alpha", "notes/" + n + ".md", texts[i % 5] + " " + n, "Note " + n));
    }
    writes[17].status = ExtractionStatus::PENDING;  // no full-text row
    writes[17].contentHash.reset();
    writes[17].body.reset();

    for (const std::size_t workers : {0u, 1u, 3u}) {
        SCOPED_TRACE("workers: " + std::to_string(workers));
        // A new file for each worker count, since the layout of segments depends on what was
        // written before.
        index.openOrRebuildForScan(temp.root() / ("workers-" + std::to_string(workers)) / "index.db", token);
        // Run while there are no documents, so that the rows compared below come from the scan
        // alone.
        index.rebuildLexicalIndexForRecipe(kLexicalRecipe);
        const std::size_t replayedBefore = infra::FullTextTokenReplay::replayedOnThisThread();
        // Called directly because index.applyScan chooses the number of workers itself.
        infra::applyDocumentScan(index, app::WorkspaceIndex::DocumentWriteSpan(writes), {}, 0, {}, workers);
        // Write 17 is pending, which leaves 249 rows of two texts, 498. With no workers nothing is
        // replayed.
        EXPECT_EQ(infra::FullTextTokenReplay::replayedOnThisThread() - replayedBefore, workers > 0 ? 498u : 0u);

        // A bare database with just the full-text table, created by the same statement and so with
        // the same tokenizer and options.
        SqliteConnection plain = SqliteConnection::open(":memory:");
        plain.execute(queryText(db(), "SELECT sql FROM sqlite_master WHERE name = 'fts_index'"));
        // Copies the settings too, as some of them steer when FTS5 merges segments. 'version' is
        // left out: it is FTS5's mark of its own format and not a setting.
        auto settings = db().prepare("SELECT k, v FROM fts_index_config WHERE k <> 'version' ORDER BY k");
        while (settings.step()) {
            // FTS5 takes a setting as an insert into the column named after the table, with the
            // value in rank.
            plain.prepare("INSERT INTO fts_index(fts_index, rank) VALUES (?, ?)")
                .bind(1, settings.columnText(0))
                .bind(2, settings.columnInt64(1))
                .run();
        }
        auto insert = plain.prepare("INSERT INTO fts_index(rowid, title, body) VALUES (?, ?, ?)");
        // Same borders as the scan: 0 to 99, 100 to 199, 200 to 249. FTS5 writes out what it has
        // gathered at each commit, so other borders would give other segments.
        for (std::size_t start = 0; start < writes.size(); start += 100) {
            plain.execute("BEGIN");
            for (std::size_t i = start; i < std::min(start + 100, writes.size()); ++i) {
                // Write 17 gets no row but still fills a place in the first batch, which therefore
                // has 99 rows.
                if (!writes[i].body) continue;
                // A statement that has run must be reset before SQLite lets it be bound again.
                insert.reset();
                insert.bind(1, idOf("alpha", writes[i].path))
                    .bind(2, projection(writes[i].title + " " + writes[i].path))
                    .bind(3, projection(*writes[i].body))
                    .run();
            }
            plain.execute("COMMIT");
        }
        EXPECT_EQ(fullTextIndexBytes(db()), fullTextIndexBytes(plain));
        EXPECT_EQ(fullTextMismatches(), 0);
    }
}

TEST_F(DocumentStoreApply, ADatabaseErrorKeepsTheBatchesCommittedBeforeIt) {
    std::vector<DocumentWrite> writes;
    for (int i = 0; i < 200; ++i) writes.push_back(textDocument("alpha", "doc" + std::to_string(i), "body " + std::to_string(i)));
    writes[150].path = "/absolute";  // refused by the table, not by validation

    auto failure = appFailure([&] { apply(writes); });

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().code, AppError::Code::OPERATION_FAILED);
    EXPECT_EQ(failure->error().message.rfind("Could not synchronize indexed documents.", 0), 0u)
        << failure->error().message;
    EXPECT_EQ(failure->error().remediation, "Run `vesk sync`.");
    EXPECT_TRUE(failure->cause());
    // Write 150 lies in the second batch, 100 to 199. That batch is undone as a whole, with the 50
    // good writes before the bad one, and the first hundred stays.
    EXPECT_EQ(count("documents"), 100);
    EXPECT_EQ(count("fts_index"), 100);
}

// A source over writes in memory that counts how often each write is read and
// can fail one read, as a source reading bodies back from disk might.
class CountingSource final : public app::WorkspaceIndex::DocumentWriteSource {
public:
    // reads_ takes its size from the member and not the parameter, which has been moved from by
    // then. This needs writes_ to be declared before reads_.
    explicit CountingSource(std::vector<DocumentWrite> writes) : writes_(std::move(writes)), reads_(writes_.size()) {}

    // The `nth` read (from 1) of write `index` throws an I/O error.
    void failRead(std::size_t index, int nth) {
        failIndex_ = index;
        failNth_ = nth;
    }

    std::size_t size() const override { return writes_.size(); }
    DocumentWrite at(std::size_t index) const override {
        // The atomic increment gives each read its own number even when validating threads read at
        // the same time.
        const int nth = ++reads_.at(index);
        if (index == failIndex_ && nth == failNth_) {
            throw support::IoError("cannot read back write " + std::to_string(index));
        }
        return writes_.at(index);
    }

    int maxReads() const {
        int most = 0;
        for (const auto& reads : reads_) most = std::max(most, reads.load());
        return most;
    }

private:
    std::vector<DocumentWrite> writes_;
    // Mutable because at() is const yet counts; sized once in the constructor, since atomics
    // cannot be moved as a growing vector would need.
    mutable std::vector<std::atomic<int>> reads_;
    // The largest size_t, which no write has as its index, so no read fails until failRead is
    // called.
    std::size_t failIndex_ = static_cast<std::size_t>(-1);
    int failNth_ = 0;
};

// Valid writes to spoil: number 7 is doc7.md with a body of its own, so an index in a test names
// the document.
std::vector<DocumentWrite> numberedWrites(int count) {
    std::vector<DocumentWrite> writes;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        writes.push_back(textDocument("alpha", "doc" + n + ".md", "Body " + n + " fooBar"));
    }
    return writes;
}

TEST_F(DocumentStoreApply, AmongSeveralInvalidWritesTheFirstInOrderIsReported) {
    struct Spoiled {
        std::size_t index;
        std::function<void(DocumentWrite&)> spoil;
    };
    const Spoiled blankPath{437, [](DocumentWrite& w) { w.path = " "; }};
    const Spoiled foreignHash{512, [](DocumentWrite& w) { w.contentHash = sha("other"); }};
    const Spoiled negativeSize{598, [](DocumentWrite& w) { w.sizeBytes = -1; }};
    const Spoiled pendingWithBody{3, [](DocumentWrite& w) { w.status = ExtractionStatus::PENDING; }};
    const struct {
        const char* name;
        std::vector<Spoiled> spoiled;
        std::string message;
    } cases[] = {
        {"late ones", {negativeSize, foreignHash, blankPath}, "The path must not be blank."},
        {"one in the first batch", {negativeSize, pendingWithBody, blankPath},
         "Pending and failed documents must not carry indexed content."},
        {"only the last", {negativeSize}, "Document file metadata must not be negative."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto writes = numberedWrites(600);
        // The lists start with the latest position, so neither the order of spoiling nor the kind
        // of error decides: of 598, 512 and 437, the blank path at 437 is reported.
        for (const auto& spoiled : c.spoiled) spoiled.spoil(writes[spoiled.index]);
        // Repeated, so that the validating threads finish in different orders.
        for (int round = 0; round < 5; ++round) {
            auto failure = appFailure([&] { apply(writes); });
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->error().message, c.message);
        }
        EXPECT_EQ(count("documents"), 0);
    }
}

TEST_F(DocumentStoreApply, ASourceIsReadAtMostTwicePerWriteAndAFailedReadStopsTheScanWhereItHappens) {
    {
        SCOPED_TRACE("every read succeeds");
        CountingSource source(numberedWrites(250));
        EXPECT_EQ(index.applyScan(source, {}, 0, {}).upserted, 250);
        // One read to validate and one to write. The failing reads below rely on this: the first
        // read of a write is the check, the second the writing.
        EXPECT_LE(source.maxReads(), 2);
        EXPECT_EQ(fullTextMismatches(), 0);
    }
    db().execute("DELETE FROM documents");
    {
        SCOPED_TRACE("a read fails while validating: nothing is written");
        auto writes = numberedWrites(250);
        // This invalid write comes after the failed read at 150, so the read error is the one that
        // surfaces.
        writes[200].sizeBytes = -1;
        CountingSource source(writes);
        source.failRead(150, 1);
        EXPECT_THROW(index.applyScan(source, {}, 0, {}), support::IoError);
        EXPECT_EQ(count("documents"), 0);
        // An invalid write before the failed read is reported instead.
        writes[120].sizeBytes = -1;
        // A new source, because the first one has used up its read counts. The invalid write 120
        // precedes the failing read 150 and wins, even if another thread meets the failure sooner.
        CountingSource earlier(writes);
        earlier.failRead(150, 1);
        auto failure = appFailure([&] { index.applyScan(earlier, {}, 0, {}); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message, "Document file metadata must not be negative.");
    }
    {
        SCOPED_TRACE("a read fails while writing: earlier batches stay, the failure passes unchanged");
        CountingSource source(numberedWrites(350));
        // Write 250 is read again while the third batch, 200 to 299, is written. That batch is
        // undone, so progress stops at 200 and 200 documents stay.
        source.failRead(250, 2);
        std::vector<std::int64_t> progress;
        // The I/O error comes through as it is, whereas database errors are wrapped in an
        // AppException.
        EXPECT_THROW(index.applyScan(source, {}, 0, [&](std::int64_t applied) { progress.push_back(applied); }),
                     support::IoError);
        EXPECT_EQ(progress, (std::vector<std::int64_t>{100, 200}));
        EXPECT_EQ(count("documents"), 200);
        EXPECT_EQ(fullTextMismatches(), 0);
    }
}

TEST_F(DocumentStoreApply, AWriteRepeatedInOneBatchLeavesTheFullTextRowOfItsLastState) {
    auto first = textDocument("alpha", "same.md", "First version");
    auto second = textDocument("alpha", "same.md", "Second version");
    auto pending = pendingDocument("alpha", "same.md", FileType::PDF);
    // The counts are for same.md alone. Its first write is new; each later one is compared with
    // the state the write before it left, in the same transaction: first, second, second gives two
    // full writes and one metadata update.
    const struct {
        const char* name;
        std::vector<DocumentWrite> writes;
        std::string body;  // of the full-text row of same.md
        app::WorkspaceIndex::DocumentScanReport report;
    } cases[] = {
        {"rewritten", {first, second}, "second version", {2, 0, 0, 0}},
        {"rewritten, then unchanged", {first, second, second}, "second version", {2, 1, 0, 0}},
        {"written, then unchanged", {first, first}, "first version", {1, 1, 0, 0}},
        {"ready, then pending", {first, pending}, "<no row>", {2, 0, 0, 0}},
        {"pending, then ready", {pending, first}, "first version", {2, 0, 0, 0}},
        {"ready, pending, ready again", {second, pending, first}, "first version", {3, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting the documents drops their full-text rows through the triggers, so each case
        // starts with neither.
        db().execute("DELETE FROM documents");
        // Other documents around the repeated one, in the same batch.
        std::vector<DocumentWrite> writes = numberedWrites(30);
        // Ten other documents before and twenty after; with at most 33 writes, all fit into one
        // batch of a hundred.
        writes.insert(writes.begin() + 10, c.writes.begin(), c.writes.end());
        auto report = apply(writes);
        EXPECT_EQ(report.upserted, c.report.upserted + 30);
        EXPECT_EQ(report.metadataUpdated, c.report.metadataUpdated);
        EXPECT_EQ(fullTextBody(idOf("alpha", "same.md")), c.body);
        EXPECT_EQ(fullTextMismatches(), 0);
    }
}

TEST_F(DocumentStoreApply, SnapshotsListEveryDocumentByProjectThenPath) {
    auto late = textDocument("beta", "a.md", "a");
    late.modifiedTimeNs = 42;
    // Handed over in neither project nor path order, so insertion order cannot give the expected
    // list.
    apply({textDocument("beta", "b.md", "b"), late, pendingDocument("alpha", "z.pdf", FileType::PDF)});

    auto snapshots = index.documentSnapshots();

    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].project + "/" + snapshots[0].path, "alpha/z.pdf");
    EXPECT_EQ(snapshots[1], (app::WorkspaceIndex::DocumentSnapshot{idOf("beta", "a.md"), "beta", "a.md", 42, 1}));
    EXPECT_EQ(snapshots[2].path, "b.md");
}

// A large index is read in stripes of ids on helper connections, a sparse or
// small one in one pass: either way every document is visited once, in id
// order, with what documentSnapshots lists for it, and the look for missing
// full-text rows that follows finds them all.
TEST_F(DocumentStoreApply, VisitingTheStoredDocumentsListsEachOnceInIdOrderHoweverTheyAreRead) {
    apply({textDocument("beta", "b.md", "b"), textDocument("alpha", "a.md", "a")});
    // Thousands of pending rows, with a run of ids missing in their midst.
    db().execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
                 "INSERT INTO documents(project_name, path, source_hash, source_mtime_ns, source_size_bytes, "
                 "file_type, extraction_status) SELECT 'gamma', 'scan-' || i || '.pdf', NULL, i, i % 7, 'pdf', "
                 "'pending' FROM n");
    // Times equal the counter of the insert, so this drops numbers 3000 to 6500, 3501 rows, and
    // leaves 5499.
    db().execute("DELETE FROM documents WHERE project_name = 'gamma' AND source_mtime_ns BETWEEN 3000 AND 6500");
    apply({textDocument("alpha", "late.md", "late")});
    const struct {
        const char* label;
        std::int64_t farId;  // 0: none
    } cases[] = {{"ids close together", 0}, {"ids far apart", 90'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.farId != 0) {
            // One row with an id of 90 million stretches the id range until it is nearly empty,
            // the case in which stripes of ids would be mostly blank.
            db().execute("INSERT INTO documents(id, project_name, path, source_mtime_ns, source_size_bytes, file_type, "
                         "extraction_status) VALUES (" + std::to_string(c.farId) + ", 'gamma', 'far.pdf', 1, 1, 'pdf', "
                         "'pending')");
        }
        std::vector<app::WorkspaceIndex::DocumentSnapshot> expected = index.documentSnapshots();
        // documentSnapshots sorts by project and path, while the visit goes by id.
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        const std::int64_t missing = idOf("alpha", "late.md");
        db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(missing));

        std::vector<app::WorkspaceIndex::DocumentSnapshot> visited;
        index.visitDocumentSnapshots([&](const app::WorkspaceIndex::DocumentSnapshotView& snapshot) {
            // Copied into strings of their own inside the callback, so the list does not depend on
            // the views afterwards.
            visited.push_back({snapshot.id, std::string(snapshot.project), std::string(snapshot.path),
                               snapshot.modifiedTimeNs, snapshot.sizeBytes});
        });
        index.rebuildLexicalIndexForRecipe(kLexicalRecipe);

        // 5499 pending rows and three texts, plus the far row in the second case.
        EXPECT_EQ(visited.size(), 5'502u + (c.farId != 0 ? 1 : 0));
        EXPECT_EQ(visited, expected);
        EXPECT_EQ(fullTextBody(missing), "late");
        EXPECT_EQ(fullTextMismatches(), 0);
    }
}

TEST(DocumentStoreNotOpen, EveryWriteSideOperationNeedsTheWriteConnection) {
    TempTree temp;
    infra::SqliteWorkspaceIndex index(temp.root() / "data", "linux-x86_64");
    // The arguments would pass validation, for instance each hash fits its body, so the refusal is
    // due to the connection and not to the input.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"documentSnapshots", [&] { index.documentSnapshots(); }},
        {"applyScan", [&] { index.applyScan({textDocument("p", "a", "a")}, {}, 0, {}); }},
        {"extractionWork", [&] { index.extractionWork(); }},
        {"publishExtraction", [&] { index.publishExtraction(1, sha("x"), "x"); }},
        {"failExtraction", [&] { index.failExtraction(1); }},
        {"invalidateExtractionForRecipeChanges", [&] { index.invalidateExtractionForRecipeChanges(recipes("a")); }},
        {"rebuildLexicalIndexForRecipe", [&] { index.rebuildLexicalIndexForRecipe(kLexicalRecipe); }},
        {"resetSemanticIndexForRecipe", [&] { index.resetSemanticIndexForRecipe(kLexicalRecipe); }},
        {"chunkingWork", [&] { index.chunkingWork({"p"}); }},
        {"writeChunks", [&] { index.writeChunks(sha("x"), {{0, 0, 1, "x", 1}}); }},
        {"embeddingWork", [&] { index.embeddingWork({"p"}); }},
        {"writeEmbeddings", [&] { index.writeEmbeddings({embeddingWrite(1, 0, unitVector())}); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto failure = appFailure(call);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message, "The workspace index is not open for writing.");
        EXPECT_EQ(failure->error().remediation, "Run `vesk sync`.");
    }
}

// --- Extraction work, results and recipe re-queues ---

struct DocumentStoreExtraction : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        auto unreadable = pendingDocument("alpha", "locked.pdf", FileType::PDF);
        unreadable.sourceHash.reset();
        // Sent out of order and with two documents that are no work: locked.pdf has no source
        // hash, and readme.md is ready from the start.
        apply({pendingDocument("beta", "b.docx", FileType::OFFICE), pendingDocument("alpha", "z.mp3", FileType::AUDIO),
               pendingDocument("alpha", "a.pdf", FileType::PDF), unreadable,
               textDocument("alpha", "readme.md", "read me")});
    }

    std::vector<std::string> workPaths() {
        std::vector<std::string> paths;
        for (const auto& work : index.extractionWork()) paths.push_back(work.project + "/" + work.path);
        return paths;
    }

    std::string status(const std::string& project, const std::string& path) {
        return queryText(db(), "SELECT extraction_status FROM documents WHERE id = " + std::to_string(idOf(project, path)));
    }
};

TEST_F(DocumentStoreExtraction, WorkListsPendingRichDocumentsWithASourceHashInOrder) {
    EXPECT_EQ(workPaths(), (std::vector<std::string>{"alpha/a.pdf", "alpha/z.mp3", "beta/b.docx"}));
    auto work = index.extractionWork();
    EXPECT_EQ(work[1].fileType, FileType::AUDIO);
    EXPECT_EQ(work[0].sourceHash, pendingDocument("alpha", "a.pdf", FileType::PDF).sourceHash);
}

TEST_F(DocumentStoreExtraction, PublishingMakesTheDocumentReadyAndSearchableThroughItsTitleAndPath) {
    const std::int64_t id = idOf("alpha", "a.pdf");
    const std::string body = "Extracted text";
    index.publishExtraction(id, sha(body), body);

    EXPECT_EQ(status("alpha", "a.pdf"), "ready");
    EXPECT_EQ(fullTextBody(id), "extracted text");
    EXPECT_EQ(queryText(db(), "SELECT title FROM fts_index WHERE rowid = " + std::to_string(id)), "a pdf a pdf");
    EXPECT_EQ(workPaths(), (std::vector<std::string>{"alpha/z.mp3", "beta/b.docx"}));

    // The same content again only renews updated_at: the row and the embeddings stay.
    embed(id, sha(body), body);
    db().execute("UPDATE fts_index SET body = 'marker' WHERE rowid = " + std::to_string(id));
    // An old date set by hand makes the renewal visible at once; CURRENT_TIMESTAMP counts whole
    // seconds, so two real times might be equal.
    db().execute("UPDATE documents SET updated_at = '2000-01-01 00:00:00' WHERE id = " + std::to_string(id));
    // Publishing the same hash must not name the watched columns in its update, or the triggers
    // would drop the row and the vectors.
    index.publishExtraction(id, sha(body), body);
    EXPECT_EQ(fullTextBody(id), "marker");
    EXPECT_EQ(count("vectors"), 1);
    EXPECT_NE(queryText(db(), "SELECT updated_at FROM documents WHERE id = " + std::to_string(id)),
              "2000-01-01 00:00:00");

    // Other content replaces the row and drops the embeddings.
    const std::string newer = "Newer text";
    index.publishExtraction(id, sha(newer), newer);
    EXPECT_EQ(fullTextBody(id), "newer text");
    EXPECT_EQ(count("vectors"), 0);
}

TEST_F(DocumentStoreExtraction, PublishingAndFailingRefuseBadInputAndUnknownDocuments) {
    const std::int64_t id = idOf("alpha", "a.pdf");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"blank hash", [&] { index.publishExtraction(id, " ", "x"); }, "The content hash must not be blank."},
        {"foreign hash", [&] { index.publishExtraction(id, sha("y"), "x"); },
         "Extracted content hash does not match its body."},
        {"unknown document to publish", [&] { index.publishExtraction(999, sha("x"), "x"); },
         "Could not publish extracted content. document does not exist: 999"},
        {"unknown document to fail", [&] { index.failExtraction(999); },
         "Could not record extraction failure. extraction document was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = appFailure(c.call);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message, c.message);
    }
    EXPECT_EQ(status("alpha", "a.pdf"), "pending");
    // Publishing to document 999 had a matching body and hash and failed on the document alone;
    // the body must not be left behind.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM contents WHERE content_hash = '" + sha("x") + "'"), 0);
}

TEST_F(DocumentStoreExtraction, FailingDropsTheContentAndTakesTheDocumentOffTheWorkList) {
    const std::int64_t id = idOf("alpha", "a.pdf");
    // Published first, so that failing has a body, a hash and a full-text row to remove.
    index.publishExtraction(id, sha("text"), "text");
    index.failExtraction(id);

    EXPECT_EQ(status("alpha", "a.pdf"), "failed");
    EXPECT_EQ(queryText(db(), "SELECT IFNULL(content_hash, 'null') FROM documents WHERE id = " + std::to_string(id)),
              "null");
    EXPECT_EQ(fullTextBody(id), "<no row>");
    // A failed document is not offered again by itself; the next test shows that a new recipe
    // brings it back.
    EXPECT_EQ(workPaths(), (std::vector<std::string>{"alpha/z.mp3", "beta/b.docx"}));
}

TEST_F(DocumentStoreExtraction, ARecipeChangeRequeuesOnlyTheDocumentsOfItsTypes) {
    index.invalidateExtractionForRecipeChanges(recipes("v1"));
    // Make every extractable document ready or failed.
    index.publishExtraction(idOf("alpha", "a.pdf"), sha("pdf text"), "pdf text");
    index.publishExtraction(idOf("beta", "b.docx"), sha("docx text"), "docx text");
    index.failExtraction(idOf("alpha", "z.mp3"));
    std::vector<DocumentWrite> offices;
    // 130 documents are more than the hundred that a scan writes in one batch.
    for (int i = 0; i < 130; ++i) offices.push_back(pendingDocument("beta", "o" + std::to_string(i) + ".xlsx", FileType::OFFICE));
    apply(offices);
    for (int i = 0; i < 130; ++i) index.failExtraction(idOf("beta", "o" + std::to_string(i) + ".xlsx"));
    // locked.pdf is still pending, but without a source hash it does not count as work.
    ASSERT_TRUE(workPaths().empty());

    index.invalidateExtractionForRecipeChanges(recipes("v1"));  // nothing changed
    EXPECT_TRUE(workPaths().empty());

    index.invalidateExtractionForRecipeChanges(recipes("v1", {{FileType::OFFICE, sha("office v2")}}));
    auto work = index.extractionWork();
    // 130 spreadsheets and b.docx: failed and ready documents are both queued again.
    EXPECT_EQ(work.size(), 131u);
    for (const auto& item : work) EXPECT_EQ(item.fileType, FileType::OFFICE) << item.path;
    EXPECT_EQ(status("alpha", "a.pdf"), "ready");
    EXPECT_EQ(status("beta", "b.docx"), "pending");
    // Going back to pending gives up the body, so full-text search cannot find the document until
    // it is extracted again.
    EXPECT_EQ(fullTextBody(idOf("beta", "b.docx")), "<no row>");
    EXPECT_EQ(queryText(db(), "SELECT value FROM vesk_meta WHERE key = 'active.extraction.office_recipe_id'"),
              sha("office v2"));

    const std::string media = sha("media v2");
    // The office id is given again because the map states all types; leaving it at v1 would count
    // as another office change.
    index.invalidateExtractionForRecipeChanges(recipes("v1", {{FileType::OFFICE, sha("office v2")},
                                                               {FileType::AUDIO, media},
                                                               {FileType::VIDEO, media}}));
    EXPECT_EQ(status("alpha", "z.mp3"), "pending");
}

TEST_F(DocumentStoreExtraction, InconsistentRecipeMapsChangeNothing) {
    auto differing = recipes("v1", {{FileType::VIDEO, sha("other media")}});
    auto failure = appFailure([&] { index.invalidateExtractionForRecipeChanges(differing); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message, "Audio and video must use the same media recipe.");
    EXPECT_EQ(failure->error().remediation, kRetryHint);
    // Refused before anything is stored: with a half-stored map, a later call would take some
    // types as already up to date.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vesk_meta WHERE key LIKE 'active.extraction.%'"), 0);

    auto incomplete = recipes("v1");
    incomplete.erase(FileType::VIDEO);
    try {
        // A missing type raises MissingValue with the type's name, not an AppException.
        index.invalidateExtractionForRecipeChanges(incomplete);
        FAIL() << "accepted a map without a video recipe";
    } catch (const support::MissingValue& error) {
        EXPECT_STREQ(error.what(), "video recipe");
    }
}

// --- The full-text projection and its recipe ---

struct DocumentStoreLexicalRecipe : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        std::vector<DocumentWrite> writes;
        for (int i = 0; i < 250; ++i) {
            writes.push_back(textDocument("alpha", "doc" + std::to_string(i) + ".md", "Body number " + std::to_string(i)));
        }
        apply(writes);
    }

    // Ways to make a document ready behind the index's back, so that it has no full-text row.
    struct ReadyBehindTheIndex {
        const char* label;
        std::function<void(std::int64_t)> write;  // empty: nothing written
    };
    std::vector<ReadyBehindTheIndex> writesBehindTheIndex() {
        // Uses the stored body of doc7.md, because the foreign key needs an existing hash. Written
        // as plain SQL, the update brings no full-text row with it.
        const auto makeReady = [](SqliteConnection& connection, std::int64_t id) {
            connection.prepare("UPDATE documents SET content_hash = ?, extraction_status = 'ready' WHERE id = ?")
                .bind(1, sha("Body number 7"))
                .bind(2, id)
                .run();
        };
        // makeReady is captured by copy, since the functions are called after this one has
        // returned.
        return {{"written on the index's own connection", [this, makeReady](std::int64_t id) { makeReady(db(), id); }},
                {"written by another connection", [this, makeReady](std::int64_t id) {
                     // Opened for this one write; despite its name, the connection is written
                     // through here.
                     SqliteConnection other = index.openVerifiedReadConnection(dbFile);
                     makeReady(other, id);
                 }}};
    }

    // Every full-text row a fresh reader sees, checked against its document.
    struct ReaderView {
        int rows = 0;
        int broken = 0;
    };

    // A connection of its own sees committed data only, as another program would. Static, so the
    // commit hook below can call it without a fixture object.
    static ReaderView readerView(const std::filesystem::path& file) {
        SqliteConnection reader = SqliteConnection::open(file);
        // LEFT JOIN keeps a full-text row whose document is gone; its document columns are NULL
        // and it counts as broken instead of dropping out of the result.
        auto rows = reader.prepare(
            "SELECT f.title, f.body, d.title, d.path, c.body FROM fts_index AS f "
            "LEFT JOIN documents AS d ON d.id = f.rowid LEFT JOIN contents AS c ON c.content_hash = d.content_hash");
        ReaderView view;
        while (rows.step()) {
            ++view.rows;
            const bool intact = !rows.isNull(2) &&
                                rows.columnText(0) == projection(rows.columnText(2) + " " + rows.columnText(3)) &&
                                rows.columnText(1) == projection(rows.columnText(4));
            if (!intact) ++view.broken;
        }
        return view;
    }
};

TEST_F(DocumentStoreLexicalRecipe, TheSameRecipeOnlyFillsInMissingRows) {
    const std::int64_t first = idOf("alpha", "doc0.md");
    const std::int64_t second = idOf("alpha", "doc1.md");
    const std::int64_t last = idOf("alpha", "doc249.md");
    db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(first));
    db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(last));
    // Not missing, merely wrong: with an unchanged recipe the rebuild must leave it alone.
    db().execute("UPDATE fts_index SET body = 'marker' WHERE rowid = " + std::to_string(second));
    // Rows of no document, before and after every document id, are neither missing nor in the way.
    for (const std::int64_t stray : {std::int64_t{-5}, last + 1000}) {
        db().execute("INSERT INTO fts_index(rowid, title, body) VALUES (" + std::to_string(stray) + ", 's', 's')");
    }

    index.rebuildLexicalIndexForRecipe(kLexicalRecipe);

    EXPECT_EQ(fullTextBody(first), "body number 0");
    EXPECT_EQ(fullTextBody(last), "body number 249");
    EXPECT_EQ(fullTextBody(second), "marker");
    // 250 less two deleted, plus two strays and two filled in: 252.
    EXPECT_EQ(count("fts_index"), 252);
}

TEST_F(DocumentStoreLexicalRecipe, MissingRowsAreWrittenInBatchesAndNothingMissingCommitsNothing) {
    // A pending document has no full-text row by rights and must not be filled in.
    apply({pendingDocument("alpha", "scan.pdf", FileType::PDF)});
    // Every other row missing: 125 rows, scattered over the whole id range.
    for (int i = 0; i < 250; i += 2) {
        const std::int64_t id = idOf("alpha", "doc" + std::to_string(i) + ".md");
        db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(id));
    }

    // 125 missing rows make one batch of 100 and one of 25.
    EXPECT_EQ(commitsDuring([&] { index.rebuildLexicalIndexForRecipe(kLexicalRecipe); }), 2);
    EXPECT_EQ(count("fts_index"), 250);
    EXPECT_EQ(fullTextMismatches(), 0);

    // Not even an empty transaction may be committed when there is nothing to do.
    EXPECT_EQ(commitsDuring([&] { index.rebuildLexicalIndexForRecipe(kLexicalRecipe); }), 0);
    EXPECT_EQ(count("fts_index"), 250);
}

// A scan reads every document before it looks for missing full-text rows; the
// look takes the ready documents from that read only while nothing has been
// written since, here or by another connection.
TEST_F(DocumentStoreLexicalRecipe, MissingRowsAreFoundAfterAScanReadTheDocumentsWhateverWasWrittenSince) {
    std::vector<ReadyBehindTheIndex> cases = {{"nothing written", nullptr}};
    for (auto& write : writesBehindTheIndex()) cases.push_back(std::move(write));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string late = "late" + std::to_string(++round) + ".pdf";
        apply({pendingDocument("alpha", late, FileType::PDF)});
        // Another text in each round, doc1.md, then doc2.md, deleted before the visit so that in
        // the first case nothing is written after it.
        const std::int64_t missing = idOf("alpha", "doc" + std::to_string(round) + ".md");
        db().execute("DELETE FROM fts_index WHERE rowid = " + std::to_string(missing));
        int visited = 0;
        index.visitDocumentSnapshots([&](const app::WorkspaceIndex::DocumentSnapshotView&) { ++visited; });
        // One pending PDF has been added per round and the earlier ones stay.
        EXPECT_EQ(visited, 250 + round);
        // Makes the PDF ready between the visit and the rebuild, when what the visit read is out
        // of date.
        if (c.write) c.write(idOf("alpha", late));

        index.rebuildLexicalIndexForRecipe(kLexicalRecipe);

        EXPECT_EQ(fullTextBody(missing), "body number " + std::to_string(round));
        EXPECT_EQ(fullTextMismatches(), 0);
    }
}

TEST_F(DocumentStoreLexicalRecipe, ARebuildThatFoundNothingMissingLeavesTheNextOneToSeeLaterWrites) {
    const std::vector<ReadyBehindTheIndex> cases = writesBehindTheIndex();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string late = "later" + std::to_string(++round) + ".pdf";
        apply({pendingDocument("alpha", late, FileType::PDF)});
        index.visitDocumentSnapshots([](const app::WorkspaceIndex::DocumentSnapshotView&) {});
        index.rebuildLexicalIndexForRecipe(kLexicalRecipe);  // nothing missing
        // The second rebuild runs without a new visit, so nothing the first one learned may be
        // taken as still true.
        c.write(idOf("alpha", late));

        index.rebuildLexicalIndexForRecipe(kLexicalRecipe);

        EXPECT_NE(fullTextBody(idOf("alpha", late)), "<no row>");
        EXPECT_EQ(fullTextMismatches(), 0);
    }
}

TEST_F(DocumentStoreLexicalRecipe, ANewRecipeProjectsEveryRowAfresh) {
    const std::int64_t tampered = idOf("alpha", "doc1.md");
    // The same marker survives a rebuild for the same recipe; a new one has to replace it.
    db().execute("UPDATE fts_index SET body = 'marker' WHERE rowid = " + std::to_string(tampered));

    index.rebuildLexicalIndexForRecipe(sha("lexical recipe 2"));

    EXPECT_EQ(fullTextBody(tampered), "body number 1");
    EXPECT_EQ(count("fts_index"), 250);
    EXPECT_EQ(queryText(db(), "SELECT value FROM vesk_meta WHERE key = 'active.lexical_recipe_id'"),
              sha("lexical recipe 2"));
}

TEST_F(DocumentStoreLexicalRecipe, ReadersSeeTheRebuildProgressBatchByBatchButNeverABrokenRow) {
    struct Observer {
        std::filesystem::path file;
        std::vector<ReaderView> views;
    } observer{dbFile, {}};
    // Called after each commit, so the reader sees exactly what was committed.
    sqlite3_wal_hook(
        db().handle(),
        [](void* context, sqlite3*, const char*, int) {
            // SQLite calls a plain C function, so the lambda captures nothing and gets the
            // observer through the context pointer.
            auto* self = static_cast<Observer*>(context);
            self->views.push_back(readerView(self->file));
            // Another value would be reported as an error of the commit.
            return SQLITE_OK;
        },
        &observer);

    index.rebuildLexicalIndexForRecipe(sha("lexical recipe 2"));
    // Removed before the observer goes out of scope. The slot is also the one SQLite uses for
    // automatic checkpoints, so none run on this connection afterwards.
    sqlite3_wal_hook(db().handle(), nullptr, nullptr);

    ASSERT_FALSE(observer.views.empty());
    // 250 rows fall to 150, 50 and 0, one more commit changes no row, and the writing back gives
    // 100, 200 and 250. The count does not jump by more than one batch.
    std::vector<int> rowCounts;
    for (const auto& view : observer.views) {
        EXPECT_EQ(view.broken, 0);
        rowCounts.push_back(view.rows);
    }
    // Cleared, then written back, at most a hundred rows per commit.
    EXPECT_EQ(rowCounts, (std::vector<int>{150, 50, 0, 0, 100, 200, 250}));
}

TEST_F(DocumentStoreLexicalRecipe, AnInvalidRecipeIdIsRefusedBeforeAnyChange) {
    auto failure = appFailure([&] { index.rebuildLexicalIndexForRecipe("NOT-A-RECIPE"); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message, "Recipe IDs must be lowercase SHA-256 values.");
    // A check made after the first batch of clearing would leave 150 here.
    EXPECT_EQ(count("fts_index"), 250);
}

}  // namespace
}  // namespace vesk::testing

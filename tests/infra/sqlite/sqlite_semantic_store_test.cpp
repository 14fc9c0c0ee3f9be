// The semantic half of the index on a real database file: the recipe reset,
// chunking and embedding work plans, and the writes of chunks, embeddings and
// their vectors, all-or-nothing per call.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store_test_support.hpp"
#include "vesk/support/text.hpp"

namespace vesk::testing {
namespace {

using app::WorkspaceIndex;

// Drives an index through its planning and writing calls, then checks the lists, row counts and
// messages that come back. Work flows in a fixed order: contents without chunks are listed by
// hash, chunks are written under that hash, and those chunks are then listed per document for
// embedding. Tests that need embeddings therefore write chunks first. Publishing a different
// recipe discards chunks and embeddings, which some tests use to fill the lists again.
const std::string kSemanticRecipe = sha("semantic recipe 1");

// Starts each test from seven documents in two projects with an active recipe. Later counts rest
// on this set: two documents share one body, one is blank, and one PDF has no text yet, so six
// have text but only four distinct bodies need chunks.
struct SemanticStore : StoreFixture {
    const std::string sharedBody = "Shared body text";
    const std::string ownBody = "Own body";

    void SetUp() override {
        StoreFixture::SetUp();
        apply({textDocument("alpha", "a.md", sharedBody), textDocument("alpha", "b.md", sharedBody),
               textDocument("alpha", "own.md", ownBody), textDocument("alpha", "blank.md", "   \n\t\r"),
               textDocument("alpha", "nbsp.md", "\u00a0"), textDocument("beta", "other.md", "Beta body"),
               pendingDocument("alpha", "scan.pdf", FileType::PDF)});
        // Needed before a completion can be recorded, because that is refused while no semantic
        // recipe is active.
        index.resetSemanticIndexForRecipe(kSemanticRecipe);
    }

    // Keeps the order the index returned, so comparing with a sorted list checks the ordering as
    // well as the members.
    std::vector<std::string> chunkingHashes(const std::vector<std::string>& projects) {
        std::vector<std::string> hashes;
        for (const auto& work : index.chunkingWork(projects)) hashes.push_back(work.contentHash);
        return hashes;
    }

    // Flattens each item to project/path#chunk, such as alpha/a.md#0, so one comparison covers
    // membership, order and duplicates.
    std::vector<std::string> embeddingItems(const std::vector<std::string>& projects) {
        std::vector<std::string> items;
        for (const auto& work : index.embeddingWork(projects)) {
            items.push_back(work.project + "/" + work.path + "#" + std::to_string(work.chunkIndex));
        }
        return items;
    }

    // Cuts at byte 4: "Own body" becomes "Own " over 0 to 4 with one token and "body" over 4 to 8
    // with two. The body must have at least four bytes, or substr(4) throws; the two-byte no-break
    // space body cannot be used here.
    static std::vector<WorkspaceIndex::ChunkWrite> twoChunks(const std::string& body) {
        return {{0, 0, 4, body.substr(0, 4), 1}, {1, 4, static_cast<int>(body.size()), body.substr(4), 2}};
    }
};

// The no-break space counts as content while the body of ASCII blanks is left out. The shared body
// appears once although two documents hold it.
TEST_F(SemanticStore, ChunkingWorkIsPerDistinctNonBlankContentOfTheRequestedProjects) {
    std::vector<std::string> expected = {sha(sharedBody), sha(ownBody), sha("\u00a0")};
    std::sort(expected.begin(), expected.end());
    // Naming a project twice must not list its contents twice.
    EXPECT_EQ(chunkingHashes({"alpha", "alpha"}), expected);

    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    // Once a content has chunks it leaves the list; erasing one element keeps the expected hashes
    // sorted.
    expected.erase(std::find(expected.begin(), expected.end(), sha(ownBody)));
    EXPECT_EQ(chunkingHashes({"alpha"}), expected);
    EXPECT_EQ(chunkingHashes({"beta"}), std::vector<std::string>{sha("Beta body")});
    EXPECT_TRUE(index.chunkingWork({}).empty());

    auto work = index.chunkingWork({"beta"});
    EXPECT_EQ(work.front().body, "Beta body");
}

TEST_F(SemanticStore, ChunksOfOneContentAreWrittenTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<WorkspaceIndex::ChunkWrite> chunks;
        std::string message;  // empty when the write succeeds
    };
    // The cases run in order against one content. Rows left by a refused case would collide with
    // the valid write, and the last case needs the valid one before it to be a repeat.
    const std::vector<Case> cases = {
        {"gap in the indexes", {{0, 0, 1, "O", 0}, {2, 1, 2, "w", 0}}, "Document chunks must have contiguous indexes."},
        {"not starting at zero", {{1, 0, 1, "O", 0}}, "Document chunks must have contiguous indexes."},
        {"end before start", {{0, 0, 1, "O", 0}, {1, 5, 2, "w", 0}}, "Could not write document chunks."},
        {"nothing to write", {}, ""},
        {"valid", twoChunks(ownBody), ""},
        {"written twice", twoChunks(ownBody), "Could not write document chunks."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = appFailure([&] { index.writeChunks(sha(ownBody), c.chunks); });
        if (c.message.empty()) {
            EXPECT_FALSE(failure.has_value());
        } else {
            ASSERT_TRUE(failure.has_value());
            // A match at position 0 means the message starts with the expected text, so further
            // detail may follow it.
            EXPECT_EQ(failure->error().message.rfind(c.message, 0), 0u) << failure->error().message;
        }
    }
    // Only the valid call left rows, and the repeated one changed none of them.
    EXPECT_EQ(queryText(db(), "SELECT group_concat(chunk_index || ':' || body || ':' || token_count, ',') "
                              "FROM (SELECT * FROM chunks ORDER BY chunk_index)"),
              "0:Own :1,1:body:2");

    auto blank = appFailure([&] { index.writeChunks(" ", twoChunks(ownBody)); });
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->error().message, "The content hash must not be blank.");
}

// Chunks are stored per content but embedded per document: the shared body's two chunks give four
// items, two for a.md and two for b.md. own.md is absent because its content has no chunks yet.
TEST_F(SemanticStore, EmbeddingWorkListsEachChunkOncePerReadyDocument) {
    index.writeChunks(sha(sharedBody), twoChunks(sharedBody));
    index.writeChunks(sha("Beta body"), {{0, 0, 9, "Beta body", 2}});

    EXPECT_EQ(embeddingItems({"alpha"}), (std::vector<std::string>{"alpha/a.md#0", "alpha/a.md#1", "alpha/b.md#0",
                                                                    "alpha/b.md#1"}));
    auto work = index.embeddingWork({"beta"});
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0], (WorkspaceIndex::EmbeddingWork{idOf("beta", "other.md"), "beta", "other.md", "other.md",
                                                      sha("Beta body"), 0, "Beta body"}));

    const std::int64_t a = idOf("alpha", "a.md");
    index.writeEmbeddings({embeddingWrite(a, 0, unitVector()), embeddingWrite(a, 1, unitVector())});
    // Embedding a.md does nothing for b.md, even though both refer to the same chunks.
    EXPECT_EQ(embeddingItems({"alpha"}), (std::vector<std::string>{"alpha/b.md#0", "alpha/b.md#1"}));
    EXPECT_EQ(queryText(db(), "SELECT group_concat(project_name) FROM vectors"), "alpha,alpha");
}

// Eight documents with non-blank text and two chunks each make 16 embedding items. They hold six
// distinct contents, because gamma's m/n.md reuses the shared body.
TEST_F(SemanticStore, PagesOfAnySizeMakeUpTheWholeListsInOrder) {
    apply({textDocument("gamma", "z.md", "Zeta body"), textDocument("gamma", "m/n.md", sharedBody),
           textDocument("beta", "a.md", "Beta two")});
    // Both chunks cover the whole body, which works for a body of any length, including the
    // two-byte one that is too short to cut at byte 4. Only the indexes have to be contiguous; the
    // ranges may overlap.
    const auto writeTwo = [&](const WorkspaceIndex::ChunkingWork& work) {
        const int end = static_cast<int>(work.body.size());
        index.writeChunks(work.contentHash, {{0, 0, end, work.body, 1}, {1, 0, end, work.body, 1}});
    };
    for (const auto& work : index.chunkingWork({"alpha", "beta", "gamma"})) writeTwo(work);
    const std::vector<std::string> projects = {"gamma", "alpha", "beta"};
    const std::vector<WorkspaceIndex::EmbeddingWork> whole = index.embeddingWork(projects);
    std::vector<std::string> keys;
    for (const auto& work : whole) keys.push_back(work.project + "/" + work.path + "#" + std::to_string(work.chunkIndex));
    // By project, path and chunk index, whatever the order the projects are asked in.
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha/a.md#0", "alpha/a.md#1", "alpha/b.md#0", "alpha/b.md#1",
                                              "alpha/nbsp.md#0", "alpha/nbsp.md#1", "alpha/own.md#0", "alpha/own.md#1",
                                              "beta/a.md#0", "beta/a.md#1", "beta/other.md#0", "beta/other.md#1",
                                              "gamma/m/n.md#0", "gamma/m/n.md#1", "gamma/z.md#0", "gamma/z.md#1"}));
    EXPECT_EQ(index.embeddingWorkCount(projects), static_cast<std::int64_t>(whole.size()));

    // A new recipe drops the chunks, so all six contents wait for chunking again while the
    // documents keep their ids.
    index.resetSemanticIndexForRecipe(sha("semantic recipe 2"));
    const std::vector<WorkspaceIndex::ChunkingWork> contents = index.chunkingWork(projects);
    EXPECT_EQ(contents.size(), 6u);
    EXPECT_TRUE(std::is_sorted(contents.begin(), contents.end(),
                               [](const auto& a, const auto& b) { return a.contentHash < b.contentHash; }));
    EXPECT_EQ(index.chunkingWorkCount(projects), 6);
    // Writing the same chunks again restores the embedding list, so the pages below can be
    // compared with the list taken before the reset.
    for (const auto& work : contents) writeTwo(work);

    // With 16 items, sizes 1 and 2 end on an extra empty page, while 3 and 5 end on a page of one
    // item. The odd sizes also break between two chunks of one document, so resuming has to
    // respect the chunk index and not just the path.
    for (const std::size_t size : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE("page of " + std::to_string(size));
        std::vector<WorkspaceIndex::EmbeddingWork> paged;
        for (;;) {
            std::optional<WorkspaceIndex::EmbeddingWork> after;
            // The last item received is the position to resume after; without one, the list starts
            // at its beginning.
            if (!paged.empty()) after = paged.back();
            const auto page = index.embeddingWorkPage(projects, after, size);
            EXPECT_LE(page.size(), size);
            paged.insert(paged.end(), page.begin(), page.end());
            // Only a short page proves the end. A full last page costs one more call, which
            // returns nothing.
            if (page.size() < size) break;
        }
        EXPECT_EQ(paged, whole);
    }
    // Drops the chunks written for the embedding pages, since contents that have chunks would be
    // missing from the chunking list.
    index.resetSemanticIndexForRecipe(sha("semantic recipe 3"));
    for (const std::size_t size : {1u, 4u}) {
        std::vector<WorkspaceIndex::ChunkingWork> paged;
        for (;;) {
            std::optional<std::string> after;
            // The hash alone marks the position, because the list is sorted by hash and holds each
            // content once.
            if (!paged.empty()) after = paged.back().contentHash;
            const auto page = index.chunkingWorkPage(projects, after, size);
            paged.insert(paged.end(), page.begin(), page.end());
            if (page.size() < size) break;
        }
        EXPECT_EQ(paged, contents);
    }
}

// The chunker calls a body blank by the product's white-space set; the
// chunking list and the status figures must say the same of it, or a sync
// lists it again every time and status warns of chunks that never come.
TEST_F(SemanticStore, ABodyIsBlankToTheWorkListAndTheStatusExactlyWhenTheChunkerSaysSo) {
    const struct {
        const char* name;
        std::string body;
    } bodies[] = {
        {"em spaces and a line feed", "\u2003\u2003\n"},
        {"ideographic space", "\u3000"},
        {"line and paragraph separators", "\u2028\u2029"},
        {"next line", "\u0085"},
        {"vertical tab, form feed and file separators", "\v\f\x1c\x1f"},
        {"ASCII blanks", " \t\r\n"},
        {"no-break space", "\u00a0"},
        {"figure space", "\u2007"},
        {"zero-width space", "\u200b"},
        {"a letter among em spaces", "\u2003x\u2003"},
    };
    std::vector<DocumentWrite> writes;
    std::vector<std::string> projects;
    // One project per body, so each project's list, count and status figure answer for that body
    // alone.
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        projects.push_back("p" + std::to_string(i));
        writes.push_back(textDocument(projects.back(), "only.md", bodies[i].body));
    }
    apply(writes);
    const auto stats = index.projectStats(dbFile, projects);
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        SCOPED_TRACE(bodies[i].name);
        // The expected value comes from the chunker's own test rather than from the table, so the
        // check is agreement between them.
        const bool blank = support::isBlank(bodies[i].body);
        EXPECT_EQ(index.chunkingWork({projects[i]}).empty(), blank);
        EXPECT_EQ(index.chunkingWorkCount({projects[i]}), blank ? 0 : 1);
        EXPECT_EQ(stats.at(projects[i]).blankOnly, blank);
    }
    // The table covers both sides.
    EXPECT_TRUE(support::isBlank(bodies[0].body));
    // Without a body on each side, a blank test that gave one answer for everything could still
    // agree throughout.
    EXPECT_FALSE(support::isBlank(bodies[6].body));
}

TEST_F(SemanticStore, AnEmbeddingWhoseVectorWasLostIsPlannedAgainAndKeepsItsId) {
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    const std::int64_t own = idOf("alpha", "own.md");
    index.writeEmbeddings({embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, unitVector())});
    const std::int64_t firstId = queryInt(db(), "SELECT id FROM embeddings WHERE chunk_index = 0");
    // A vector's rowid is its embedding's id, so this removes the vector and leaves the embedding
    // row standing.
    db().execute("DELETE FROM vectors WHERE rowid = " + std::to_string(firstId));

    EXPECT_EQ(embeddingItems({"alpha"}), std::vector<std::string>{"alpha/own.md#0"});

    index.writeEmbeddings({embeddingWrite(own, 0, vectorAt(0.5f))});
    // The second write must update the existing embedding row; a new id would no longer match the
    // rowid the vector is stored under.
    EXPECT_EQ(queryInt(db(), "SELECT id FROM embeddings WHERE chunk_index = 0"), firstId);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vectors WHERE rowid = " + std::to_string(firstId)), 1);
    EXPECT_TRUE(embeddingItems({"alpha"}).empty());
}

// Each case puts a valid write first, so a call that stored rows one by one without undoing them
// would leave that first row behind.
TEST_F(SemanticStore, AFailingEmbeddingWriteLeavesNoneOfItsRows) {
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    // Gives a.md chunks 0 and 1, so that in the last case only index 7 is at fault.
    index.writeChunks(sha(sharedBody), twoChunks(sharedBody));
    const std::int64_t own = idOf("alpha", "own.md");
    const std::int64_t a = idOf("alpha", "a.md");

    struct Case {
        const char* name;
        std::vector<WorkspaceIndex::EmbeddingWrite> writes;
        std::string message;
    };
    // A vector of the right length with one bad value gets past the length check and reaches the
    // check for finite values.
    std::vector<float> infinite = unitVector();
    infinite[5] = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"a short vector among valid ones",
         {embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, std::vector<float>(767, 0.0f))},
         "Embedding vectors must contain exactly 768 values."},
        {"an infinite value", {embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, infinite)},
         "Embedding vectors must contain only finite values."},
        {"a missing vector", {embeddingWrite(own, 0, unitVector()), {own, 1, 1, nullptr}},
         "Embedding vectors must contain exactly 768 values."},
        {"a document that is not ready",
         {embeddingWrite(own, 0, unitVector()), embeddingWrite(idOf("alpha", "scan.pdf"), 0, unitVector())},
         "Could not write embeddings and vectors. embedding id missing after upsert"},
        {"a chunk that does not exist",
         {embeddingWrite(a, 0, unitVector()), embeddingWrite(a, 7, unitVector())},
         "Could not write embeddings and vectors."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = appFailure([&] { index.writeEmbeddings(c.writes); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message.rfind(c.message, 0), 0u) << failure->error().message;
        // The cases share one database, so both tables must be empty again before the next case
        // starts.
        EXPECT_EQ(count("embeddings"), 0);
        EXPECT_EQ(count("vectors"), 0);
    }
    EXPECT_NO_THROW(index.writeEmbeddings({}));
}

TEST_F(SemanticStore, ResettingForANewRecipeEmptiesTheSemanticTablesOnly) {
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    const std::int64_t own = idOf("alpha", "own.md");
    index.writeEmbeddings({embeddingWrite(own, 0, unitVector()), embeddingWrite(own, 1, unitVector())});

    // SQLite counts the rows inserted, updated or deleted through this connection. An unchanged
    // total shows that publishing the active recipe again writes nothing, which row counts alone
    // could not tell from a delete and rewrite.
    const auto changesBefore = sqlite3_total_changes64(db().handle());
    index.resetSemanticIndexForRecipe(kSemanticRecipe);
    EXPECT_EQ(sqlite3_total_changes64(db().handle()), changesBefore);
    EXPECT_EQ(count("chunks"), 2);

    const std::string next = sha("semantic recipe 2");
    index.resetSemanticIndexForRecipe(next);
    EXPECT_EQ(count("chunks"), 0);
    EXPECT_EQ(count("embeddings"), 0);
    EXPECT_EQ(count("vectors"), 0);
    // Documents and their lexical entries survive: all seven documents, and the six that have
    // text.
    EXPECT_EQ(count("documents"), 7);
    EXPECT_EQ(count("fts_index"), 6);
    EXPECT_EQ(queryText(db(), "SELECT value FROM vesk_meta WHERE key = 'active.semantic_recipe_id'"), next);
    // The shared, own and no-break space bodies from alpha and one body from beta need chunks
    // again.
    EXPECT_EQ(index.chunkingWork({"alpha", "beta"}).size(), 4u);

    auto failure = appFailure([&] { index.resetSemanticIndexForRecipe("ABC"); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().message, "Recipe IDs must be lowercase SHA-256 values.");
}

// The two extra PDFs are there for the extraction cases below, and removing nbsp.md leaves one
// content without a document for the orphan cleanup. Documents still waiting for extraction do not
// prevent a completion from being recorded.
TEST_F(SemanticStore, ACompletionRecordStandsOnlyUntilTheNextWriteToTheIndex) {
    apply({pendingDocument("beta", "x.pdf", FileType::PDF), pendingDocument("beta", "y.pdf", FileType::PDF)},
          {idOf("alpha", "nbsp.md")});
    const std::vector<std::string> both = {"alpha", "beta"};
    // Chunks have to come first, because the embedding list is built from them; in the other order
    // new contents would stay without embeddings.
    const auto completeAll = [&] {
        for (const auto& work : index.chunkingWork(both)) {
            index.writeChunks(work.contentHash, {{0, 0, static_cast<int>(work.body.size()), work.body, 1}});
        }
        for (const auto& work : index.embeddingWork(both)) {
            index.writeEmbeddings({embeddingWrite(work.documentId, work.chunkIndex, unitVector())});
        }
    };

    // Refused while a content waits for chunks, then while a chunk waits for its embedding.
    EXPECT_FALSE(index.recordSemanticIndexComplete(both));
    index.writeChunks(sha(ownBody), twoChunks(ownBody));
    for (const auto& work : index.chunkingWork(both)) {
        index.writeChunks(work.contentHash, {{0, 0, static_cast<int>(work.body.size()), work.body, 1}});
    }
    EXPECT_FALSE(index.recordSemanticIndexComplete(both));
    EXPECT_FALSE(index.semanticIndexComplete(both));
    completeAll();
    ASSERT_TRUE(index.recordSemanticIndexComplete(both));
    EXPECT_TRUE(index.semanticIndexComplete(both));
    // A record for both projects also answers for one of them, but not for a list naming a project
    // outside it, nor for an empty list.
    EXPECT_TRUE(index.semanticIndexComplete({"beta"}));
    EXPECT_FALSE(index.semanticIndexComplete({"beta", "gamma"}));
    EXPECT_FALSE(index.semanticIndexComplete({}));

    // What a sync with nothing to do writes keeps it, and so does removing
    // contents no document refers to.
    apply({});
    EXPECT_EQ(index.cleanOrphans(), 1);
    EXPECT_EQ(index.cleanOrphans(), 0);
    index.resetSemanticIndexForRecipe(kSemanticRecipe);
    index.rebuildLexicalIndexForRecipe(kLexicalRecipe);
    EXPECT_TRUE(index.semanticIndexComplete(both));

    // The body is unchanged and only the modification time differs, so no chunk or embedding work
    // arises, yet the record must still fall.
    DocumentWrite touched = textDocument("beta", "other.md", "Beta body");
    touched.modifiedTimeNs = 5'000;
    const struct {
        const char* name;
        std::function<void()> write;
    } writes[] = {
        {"a new document", [&] { apply({textDocument("beta", "new.md", "New body")}); }},
        {"only the file metadata changed", [&] { apply({touched}); }},
        {"a removed document", [&] { apply({}, {idOf("alpha", "own.md")}); }},
        {"an extraction published", [&] { index.publishExtraction(idOf("beta", "x.pdf"), sha("pdf"), "pdf"); }},
        {"an extraction failed", [&] { index.failExtraction(idOf("beta", "y.pdf")); }},
        {"a new lexical recipe", [&] { index.rebuildLexicalIndexForRecipe(sha("lexical recipe 2")); }},
        {"a new semantic recipe", [&] { index.resetSemanticIndexForRecipe(sha("semantic recipe 2")); }},
        {"a full reset", [&] { index.resetForFullScan(); }},
    };
    // Each round begins with a standing record, made before the loop or at the end of the previous
    // round; otherwise the check after the write would pass without proving anything. The full
    // reset comes last because it leaves no recipe to record against.
    for (const auto& c : writes) {
        SCOPED_TRACE(c.name);
        c.write();
        EXPECT_FALSE(index.semanticIndexComplete(both));
        completeAll();
        // Building a string compares the text; comparing the two pointers would compare addresses.
        if (std::string(c.name) != "a full reset") {
            EXPECT_TRUE(index.recordSemanticIndexComplete(both));
        }
    }
    // The reset dropped the active recipe too; there is nothing to record against until one is published.
    EXPECT_FALSE(index.recordSemanticIndexComplete(both));
    index.resetSemanticIndexForRecipe(kSemanticRecipe);
    EXPECT_TRUE(index.recordSemanticIndexComplete(both));
}

// A blank name is refused even after a valid one, and an empty name counts as blank just as a
// space does.
TEST_F(SemanticStore, ProjectListsRefuseBlankNames) {
    for (const auto& call : std::vector<std::function<void()>>{[&] { index.chunkingWork({"alpha", " "}); },
                                                               [&] { index.embeddingWork({""}); }}) {
        auto failure = appFailure(call);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error().message, "The project must not be blank.");
    }
}

}  // namespace
}  // namespace vesk::testing

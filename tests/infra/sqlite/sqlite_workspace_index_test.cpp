// The index database's life: creation, verification, rebuild of incompatible
// files, the single write connection and its reuse, reset, orphan clean-up,
// transactions and reads beside an open write transaction.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "index_test_support.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::testing {
namespace {

using app::AppError;
using infra::SqliteConnection;
using infra::SqliteWorkspaceIndex;

// Tests match this one mostly as a prefix, because the message can go on with the cause of the
// failure.
constexpr const char* kIncompatible = "The workspace index database is missing, corrupt, or incompatible.";
constexpr const char* kNotOpen = "The workspace index is not open for writing.";
constexpr const char* kCouldNotOpenOrRebuild = "Could not open or rebuild the workspace index database.";

// With a start position of 0, rfind can match only at the very beginning and does not search the
// rest of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

void expectIncompatible(const std::optional<app::AppException>& failure) {
    // ASSERT leaves only this helper, not the calling test; it is here so that the lines below do
    // not dereference an empty optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().code, AppError::Code::OPERATION_FAILED);
    EXPECT_TRUE(startsWith(failure->error().message, kIncompatible)) << failure->error().message;
    EXPECT_EQ(failure->error().remediation, "Run `vesk sync`.");
}

// The checks run at compile time, so a signature that lets the token be left out stops the build.
// The nullptr cases rule out a token parameter that accepts a null pointer, and the FakeToken
// cases show that the traits do not fail for some other reason.
TEST(WorkspaceIndexWriteLock, OpeningForWriteCannotBeExpressedWithoutAToken) {
    using Path = const std::filesystem::path&;
    using Index = SqliteWorkspaceIndex&;
    static_assert(!std::is_invocable_v<decltype(&SqliteWorkspaceIndex::openOrRebuildForScan), Index, Path>);
    static_assert(!std::is_invocable_v<decltype(&SqliteWorkspaceIndex::openOrRebuildForScan), Index, Path, std::nullptr_t>);
    static_assert(std::is_invocable_v<decltype(&SqliteWorkspaceIndex::openOrRebuildForScan), Index, Path, const FakeToken&>);
    static_assert(!std::is_invocable_v<decltype(&SqliteWorkspaceIndex::openExistingForWrite), Index, Path>);
    static_assert(!std::is_invocable_v<decltype(&SqliteWorkspaceIndex::openExistingForWrite), Index, Path, std::nullptr_t>);
    static_assert(std::is_invocable_v<decltype(&SqliteWorkspaceIndex::openExistingForWrite), Index, Path, const FakeToken&>);
    SUCCEED();
}

using WorkspaceIndexLifecycle = IndexFixture;

TEST_F(WorkspaceIndexLifecycle, ScanCreatesTheDatabaseAndItsParentFolders) {
    // Without this precondition the test would not show that the scan made the folder itself.
    ASSERT_FALSE(std::filesystem::exists(dbFile.parent_path()));
    openNew();
    EXPECT_TRUE(std::filesystem::is_regular_file(dbFile));
    auto reader = index.openVerifiedReadConnection(dbFile);
    // A new index holds a single metadata row, the digest of its schema.
    EXPECT_EQ(queryInt(reader, "SELECT COUNT(*) FROM vesk_meta"), 1);
}

// An empty path is a programming error, so it surfaces as MissingValue with the parameter's name
// and not as an AppException with advice for the user.
TEST_F(WorkspaceIndexLifecycle, AnEmptyDatabasePathIsAMissingValue) {
    try {
        index.openOrRebuildForScan("", token);
        FAIL() << "opened an empty path";
    } catch (const support::MissingValue& error) {
        EXPECT_STREQ(error.what(), "databaseFile");
    }
    EXPECT_THROW(index.openVerifiedReadConnection(""), support::MissingValue);
}

// Each case breaks the database in one way. The marker table lets the test tell a file left alone
// from one built anew, where the damage still allows the file to be read.
struct IncompatibleCase {
    const char* name;
    // Leaves an incompatible database at the fixture's path; returns whether it
    // carries a table named marker that a rebuild removes.
    std::function<bool(IndexFixture&)> prepare;
};

// Starts from a valid index so that the change is the only difference. The index is closed before
// returning, which leaves the file without a write connection when the test tries to open it.
void withBuiltIndex(IndexFixture& f, const std::string& change) {
    f.openNew();
    f.db().execute("CREATE TABLE marker(x); " + change);
    f.index.close();
}

const IncompatibleCase kIncompatibleCases[] = {
    {"bytes that are not a database, with companions",
     [](IndexFixture& f) {
         std::filesystem::create_directories(f.dbFile.parent_path());
         // The filler is recognisable on purpose: the rebuild test later looks for the same letter
         // at the start of the log file.
         std::string garbage(8192, 'x');
         writeFile(f.dbFile, garbage);
         writeFile(f.dbFile.string() + "-wal", garbage);
         writeFile(f.dbFile.string() + "-shm", garbage);
         return false;
     }},
    {"an empty file",
     [](IndexFixture& f) {
         std::filesystem::create_directories(f.dbFile.parent_path());
         // SQLite takes a zero-length file for a valid empty database, so the refusal must come
         // from the absent metadata and not from an open error.
         writeFile(f.dbFile, "");
         return false;
     }},
    {"a database of another schema text",
     [](IndexFixture& f) {
         std::filesystem::create_directories(f.dbFile.parent_path());
         auto raw = SqliteConnection::open(f.dbFile);
         // The metadata table has the columns the digest lookup needs, and the digest is well
         // formed but belongs to other schema text. Only a comparison of the digests can refuse
         // this file.
         raw.execute("CREATE TABLE vesk_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL); CREATE TABLE marker(x);");
         raw.prepare("INSERT INTO vesk_meta(key, value) VALUES ('database.schema.sha256', ?)")
             .bind(1, support::Hashing::sha256Hex(std::string("CREATE TABLE other(x);")))
             .run();
         return true;
     }},
    {"a digest that differs in its last character",
     [](IndexFixture& f) {
         // Keeps the first 63 characters and swaps the last for a different one: a digest ending
         // in 0 now ends in 1, and one ending in a now ends in 0. It is still 64 hex characters,
         // so a check of the form or of a shorter prefix would let it pass.
         withBuiltIndex(f, "UPDATE vesk_meta SET value = substr(value, 1, 63) || "
                           "CASE WHEN substr(value, 64) = '0' THEN '1' ELSE '0' END");
         return true;
     }},
    {"a missing digest row",
     [](IndexFixture& f) {
         // The table stays and only its row goes, so the lookup succeeds without a result; the
         // next case makes the lookup itself fail.
         withBuiltIndex(f, "DELETE FROM vesk_meta");
         return true;
     }},
    {"a missing vesk_meta table",
     [](IndexFixture& f) {
         withBuiltIndex(f, "DROP TABLE vesk_meta");
         return true;
     }},
    {"damaged pages",
     [](IndexFixture& f) {
         withBuiltIndex(f, "");
         std::string bytes = readFile(f.dbFile);
         // Keep the 100-byte file header, break the schema page behind it.
         for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\xff';
         writeFile(f.dbFile, bytes);
         return false;
     }},
};

// Opens the file directly, without the index's verification, because the files checked here are
// ones the index refuses.
bool hasMarker(const std::filesystem::path& file) {
    auto raw = SqliteConnection::open(file);
    return queryInt(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'marker'") == 1;
}

TEST(WorkspaceIndexRebuild, IncompatibleDatabasesAreRefusedForUseAndRebuiltByAScan) {
    for (const auto& c : kIncompatibleCases) {
        SCOPED_TRACE(c.name);
        // A fixture is abstract until TestBody is defined. Creating one by hand in the loop gives
        // each case its own folder and index, but GoogleTest does not call SetUp or TearDown on
        // it.
        struct Case : IndexFixture {
            void TestBody() override {}
        } f;
        const bool marked = c.prepare(f);

        // Both ways of using an existing index have to refuse before the scan below repairs the
        // file; after that there is nothing left to refuse.
        expectIncompatible(appFailure([&] { f.index.openExistingForWrite(f.dbFile, f.token); }));
        expectIncompatible(appFailure([&] { f.index.openVerifiedReadConnection(f.dbFile); }));
        // A refused open must not leave a half-opened write connection behind.
        auto notOpen = appFailure([&] { f.index.requireWriteConnection(); });
        ASSERT_TRUE(notOpen.has_value());
        EXPECT_EQ(notOpen->error().message, kNotOpen);
        if (marked) {
            EXPECT_TRUE(hasMarker(f.dbFile)) << "a refused database must be left as it was";
        }

        f.openNew();
        // The marker's absence shows that the old database was thrown away and not patched with a
        // new digest.
        EXPECT_EQ(queryInt(f.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'marker'"), 0);
        EXPECT_EQ(queryText(f.db(), "SELECT group_concat(key) FROM vesk_meta"), "database.schema.sha256");
        auto reader = f.index.openVerifiedReadConnection(f.dbFile);
        EXPECT_EQ(queryInt(reader, "SELECT COUNT(*) FROM documents"), 0);
        // The write connection is still open, so the log exists. If the garbage companion had
        // outlived its database, its first 16 bytes would still be the filler.
        EXPECT_NE(readFile(f.dbFile.string() + "-wal").substr(0, 16), std::string(16, 'x'));
    }
}

TEST_F(WorkspaceIndexLifecycle, ACompatibleDatabaseKeepsItsRowsAcrossOpens) {
    openNew();
    db().execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('a') + "', 'kept')");
    index.close();

    // The same call that rebuilds an incompatible file must leave a compatible one and its rows
    // alone.
    openNew();
    EXPECT_EQ(queryText(db(), "SELECT body FROM contents"), "kept");
    // A second index object with its own token reads the row from the file, so the result does not
    // rest on anything the first object remembers.
    SqliteWorkspaceIndex other(temp.root() / "data", "linux-x86_64");
    FakeToken otherToken;
    other.openExistingForWrite(dbFile, otherToken);
    EXPECT_EQ(queryText(other.requireWriteConnection(), "SELECT body FROM contents"), "kept");
}

TEST_F(WorkspaceIndexLifecycle, AMissingDatabaseIsNeverCreatedOutsideAScan) {
    expectIncompatible(appFailure([&] { index.openExistingForWrite(dbFile, token); }));
    expectIncompatible(appFailure([&] { index.openVerifiedReadConnection(dbFile); }));
    // SQLite creates a missing file by default, so both opens have to prevent that; an empty file
    // left here would turn "missing" into "incompatible" on the next run.
    EXPECT_FALSE(std::filesystem::exists(dbFile));
    auto failure = appFailure([&] { index.openExistingForWrite(dbFile, token); });
    // Full equality, where other tests match only the prefix, shows that nothing is appended when
    // there is no underlying error to report.
    EXPECT_EQ(failure->error().message, kIncompatible) << "a missing file carries no cause";
}

TEST_F(WorkspaceIndexLifecycle, ADirectoryAtTheDatabasePathFailsTheScanAndStays) {
    // Creates a folder at the database path itself, not only its parents.
    std::filesystem::create_directories(dbFile);
    auto failure = appFailure([&] { openNew(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error().code, AppError::Code::OPERATION_FAILED);
    EXPECT_TRUE(startsWith(failure->error().message, kCouldNotOpenOrRebuild)) << failure->error().message;
    EXPECT_NE(failure->error().message.find("workspace index path is not a regular file: "), std::string::npos);
    EXPECT_EQ(failure->error().remediation, "Check database permissions and sqlite-vec, then run `vesk sync`.");
    // The rebuild deletes what it cannot use, but this must stop at anything that is not a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_directory(dbFile));
    expectIncompatible(appFailure([&] { index.openExistingForWrite(dbFile, token); }));
}

// The unsupported platform makes the open fail for a reason that has nothing to do with the
// database file, which is what separates a file to clean up from one to keep.
TEST_F(WorkspaceIndexLifecycle, AFailedScanRemovesTheFileItCreatedButNeverAnExistingDatabase) {
    SqliteWorkspaceIndex unsupported(temp.root() / "data", "plan9-mips");

    auto created = appFailure([&] { unsupported.openOrRebuildForScan(dbFile, token); });
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(startsWith(created->error().message, kCouldNotOpenOrRebuild));
    EXPECT_NE(created->error().message.find("sqlite-vec does not support host platform: plan9-mips"), std::string::npos);
    // The path was free before the call, so whatever the failed attempt put there has to go.
    EXPECT_FALSE(std::filesystem::exists(dbFile));

    openNew();
    db().execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('a') + "', 'kept')");
    index.close();
    // Now the file holds a valid index. The failure is the same as before, yet it must not be
    // taken as a reason to delete or rebuild.
    EXPECT_TRUE(appFailure([&] { unsupported.openOrRebuildForScan(dbFile, token); }).has_value());
    openNew();
    EXPECT_EQ(queryText(db(), "SELECT body FROM contents"), "kept");
}

// A temporary table belongs to the connection that created it and vanishes with it, so its
// presence tells whether this is still the same connection.
bool hasTempMarker(SqliteConnection& connection) {
    return queryInt(connection, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'") == 1;
}

TEST_F(WorkspaceIndexLifecycle, TheWriteConnectionIsReusedOnlyForTheSameFileAndToken) {
    openNew();
    index.close();
    index.openExistingForWrite(dbFile, token);
    db().execute("CREATE TEMP TABLE marker(x)");

    // The extra dot spells the same file differently, so reuse must not depend on the path text
    // being identical.
    index.openExistingForWrite(dbFile.parent_path() / "." / "index.db", token);
    EXPECT_TRUE(hasTempMarker(db())) << "same file and token keep the connection";

    FakeToken otherToken;
    // The new token stands for another holding of the write lock, so a connection opened under the
    // earlier one must not carry over.
    index.openExistingForWrite(dbFile, otherToken);
    EXPECT_FALSE(hasTempMarker(db())) << "another token opens a new connection";

    // The marker went away with the previous connection and is needed again. File and token now
    // both match, so only the scan can be the cause of a new connection.
    db().execute("CREATE TEMP TABLE marker(x)");
    index.openOrRebuildForScan(dbFile, otherToken);
    EXPECT_FALSE(hasTempMarker(db())) << "a scan always opens a new connection";
}

TEST_F(WorkspaceIndexLifecycle, OnlyTheWriteConnectionTradesPerCommitSyncsForCheckpointSyncs) {
    // Both ways of opening for writing; readers keep SQLite's defaults.
    for (bool rebuild : {true, false}) {
        SCOPED_TRACE(rebuild ? "opened for a scan" : "opened existing");
        if (rebuild) {
            openNew();
        } else {
            // The first pass leaves a connection open for this file and token. Without the close,
            // the second pass could get that one back and would not test the settings of a newly
            // opened one.
            index.close();
            index.openExistingForWrite(dbFile, token);
        }
        // In WAL mode NORMAL leaves out the sync after each commit and syncs around checkpoints. A
        // power loss may then cost the latest commits, but it does not corrupt the database.
        EXPECT_EQ(queryInt(db(), "PRAGMA synchronous"), 1);  // NORMAL
        // SQLite's own checkpoints are off: the log is copied on a helper thread.
        EXPECT_EQ(queryInt(db(), "PRAGMA wal_autocheckpoint"), 0);
        EXPECT_EQ(queryText(db(), "PRAGMA journal_mode"), "wal");
        // These two settings belong to a connection and not to the file, so a reader opened beside
        // the writer shows its own values.
        auto reader = index.openVerifiedReadConnection(dbFile);
        EXPECT_EQ(queryInt(reader, "PRAGMA synchronous"), 2);  // FULL
        EXPECT_EQ(queryInt(reader, "PRAGMA wal_autocheckpoint"), 1000);
    }
}

TEST_F(WorkspaceIndexLifecycle, AReplacedDatabaseFileIsOpenedAfreshEvenUnderTheSameToken) {
    openNew();
    index.close();
    // This connection stays open while the file is replaced. On POSIX systems it keeps the deleted
    // file alive, so reusing it would work without an error but read and write a database that no
    // longer has a name.
    index.openExistingForWrite(dbFile, token);

    // Another writer rebuilds the file after this process's last use of it.
    infra::SqliteSupport::deleteDatabase(dbFile);
    SqliteWorkspaceIndex other(temp.root() / "data", "linux-x86_64");
    FakeToken otherToken;
    other.openOrRebuildForScan(dbFile, otherToken);
    other.requireWriteConnection().execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('a') +
                                           "', 'new file')");
    other.close();

    index.openExistingForWrite(dbFile, token);
    // Path and token are the same as before, so the row written by the other index is visible only
    // if the replaced file was noticed.
    EXPECT_EQ(queryText(db(), "SELECT body FROM contents"), "new file");
}

struct NotOpenCase {
    const char* name;
    std::function<void(SqliteWorkspaceIndex&)> call;
};

// The arguments are valid ones, so the missing connection is the only thing that can make these
// calls fail.
const NotOpenCase kWriteSideCalls[] = {
    {"requireWriteConnection", [](SqliteWorkspaceIndex& i) { i.requireWriteConnection(); }},
    {"executeTransaction", [](SqliteWorkspaceIndex& i) { i.executeTransaction([](SqliteConnection&) {}); }},
    {"resetForFullScan", [](SqliteWorkspaceIndex& i) { i.resetForFullScan(); }},
    {"cleanOrphans", [](SqliteWorkspaceIndex& i) { i.cleanOrphans(); }},
    {"clearMatchingRowsInBatches", [](SqliteWorkspaceIndex& i) { i.clearMatchingRowsInBatches("contents", "1 = 1", {}); }},
    {"hasActiveRecipe", [](SqliteWorkspaceIndex& i) { i.hasActiveRecipe("active.lexical_recipe_id", hashOf('1')); }},
};

TEST_F(WorkspaceIndexLifecycle, WriteSideCallsFailWithoutAUsableWriteConnection) {
    // The states run in order on one index object, so the second and third begin with openNew
    // whatever came before them.
    const std::function<void()> states[] = {
        [] {},
        [&] {
            openNew();
            index.close();
        },
        [&] {
            openNew();
            // The connection is still open here and its handle would go on working on the unlinked
            // file, so the calls must check the path before they use it.
            infra::SqliteSupport::deleteDatabase(dbFile);
        },
    };
    const char* stateNames[] = {"never opened", "closed", "file deleted behind its back"};
    for (std::size_t s = 0; s < std::size(states); ++s) {
        states[s]();
        for (const auto& c : kWriteSideCalls) {
            SCOPED_TRACE(std::string(stateNames[s]) + ": " + c.name);
            auto failure = appFailure([&] { c.call(index); });
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->error().code, AppError::Code::OPERATION_FAILED);
            EXPECT_EQ(failure->error().message, kNotOpen);
            EXPECT_EQ(failure->error().remediation, "Run `vesk sync`.");
        }
    }
}

// 250 ready documents with full-text rows; the first 150 bodies have a chunk,
// an embedding and a vector; two recipe keys are active.
void fillIndex(SqliteWorkspaceIndex& index) {
    // One transaction for all rows makes the filling all or nothing and spares a commit per row.
    // The statements are prepared once and reset after each run, which SQLite requires before new
    // values can be bound.
    index.executeTransaction([](SqliteConnection& db) {
        auto content = db.prepare("INSERT INTO contents(content_hash, body) VALUES (?, ?)");
        auto document = db.prepare("INSERT INTO documents(id, project_name, path, content_hash, source_mtime_ns, "
                                   "source_size_bytes) VALUES (?, 'p', ?, ?, 0, 0)");
        auto fullText = db.prepare("INSERT INTO fts_index(rowid, title, body) VALUES (?, 'title', 'body')");
        auto chunk = db.prepare("INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, "
                                "body, token_count) VALUES (?, 0, 0, 4, 'body', 1)");
        auto embedding = db.prepare("INSERT INTO embeddings(id, document_id, content_hash, chunk_index, "
                                    "input_token_count) VALUES (?, ?, ?, 0, 1)");
        auto vector = db.prepare("INSERT INTO vectors(rowid, project_name, embedding) VALUES (?, 'p', ?)");
        const std::string vectorBytes = SqliteWorkspaceIndex::serializeVectorAsBinary(unitVector());
        // The number i serves as document id, embedding id and row id in both fts_index and
        // vectors, so the rows of one document line up across the tables.
        for (int i = 1; i <= 250; ++i) {
            // Hashing the number gives a different key for each body. The contents row goes in
            // before the document that refers to it, because references are checked.
            const std::string hash = support::Hashing::sha256Hex(std::to_string(i));
            content.bind(1, hash).bind(2, "body " + std::to_string(i)).run();
            content.reset();
            document.bind(1, i).bind(2, "doc" + std::to_string(i) + ".md").bind(3, hash).run();
            document.reset();
            fullText.bind(1, i).run();
            fullText.reset();
            // Documents up to 150 get a chunk, an embedding and a vector; 151 to 250 stop here
            // with full text only, so the tables differ in size.
            if (i > 150) continue;
            chunk.bind(1, hash).run();
            chunk.reset();
            embedding.bind(1, i).bind(2, i).bind(3, hash).run();
            embedding.reset();
            vector.bind(1, i).bindBlob(2, vectorBytes).run();
            vector.reset();
        }
        SqliteWorkspaceIndex::publishActiveRecipe(db, "active.lexical_recipe_id", hashOf('1'));
        SqliteWorkspaceIndex::publishActiveRecipe(db, "active.semantic_recipe_id", hashOf('2'));
    });
}

TEST_F(WorkspaceIndexLifecycle, ResetForFullScanEmptiesEveryTableAndKeepsOnlyTheDigest) {
    openNew();
    fillIndex(index);
    // Guards against an empty result that proves nothing: the counts of zero below mean something
    // only if rows were there before.
    ASSERT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vectors"), 150);

    // Sorting in the subquery gives both snapshots the same order even if objects were created
    // again in another one. Automatic indexes have NULL as their sql; without coalesce the whole
    // entry would become NULL and group_concat would drop it unnoticed.
    const std::string schemaSql = "SELECT group_concat(type || ' ' || name || ': ' || coalesce(sql, ''), char(10)) "
                                  "FROM (SELECT * FROM sqlite_master ORDER BY type, name)";
    const std::string schemaBefore = queryText(db(), schemaSql);

    index.resetForFullScan();
    for (const char* table : {"vectors", "embeddings", "chunks", "fts_index", "documents", "contents"}) {
        EXPECT_EQ(queryInt(db(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The active recipes must go with the data they describe; if they stayed, the empty index
    // would claim to be up to date.
    EXPECT_EQ(queryText(db(), "SELECT group_concat(key) FROM vesk_meta"), "database.schema.sha256");
    // The digest has to survive, because this open would otherwise refuse the index that was just
    // reset.
    EXPECT_NO_THROW(index.openVerifiedReadConnection(dbFile));
    // The tables come back with every index and trigger, and references are checked again.
    EXPECT_EQ(queryText(db(), schemaSql), schemaBefore);
    EXPECT_EQ(queryInt(db(), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(queryText(db(), "PRAGMA integrity_check"), "ok");
    // No contents row has this hash, so the insert must fail on the reference itself; the setting
    // read above says only that checking is switched on.
    EXPECT_THROW(db().execute("INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, "
                              "source_size_bytes) VALUES ('p', 'a.md', '" + hashOf('9') + "', 0, 0)"),
                 infra::SqliteError);
}

TEST_F(WorkspaceIndexLifecycle, CleanOrphansDeletesOnlyUnreferencedBodiesWithTheirChunks) {
    openNew();
    // Body a is used by one document in each of two projects, b has two chunks but no document,
    // and c has neither.
    db().execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('a') + "', 'a'), ('" + hashOf('b') +
                 "', 'b'), ('" + hashOf('c') + "', 'c');"
                 "INSERT INTO documents(project_name, path, content_hash, source_mtime_ns, source_size_bytes) "
                 "VALUES ('p', 'a.md', '" + hashOf('a') + "', 0, 0), ('q', 'a.md', '" + hashOf('a') + "', 0, 0);"
                 "INSERT INTO chunks(content_hash, chunk_index, char_start_offset, char_end_offset, body, token_count) "
                 "VALUES ('" + hashOf('a') + "', 0, 0, 1, 'a', 1), ('" + hashOf('b') + "', 0, 0, 1, 'b', 1), ('" +
                 hashOf('b') + "', 1, 1, 1, '', 0);");

    // The result counts bodies, b and c, and leaves out the two chunks that go with b.
    EXPECT_EQ(index.cleanOrphans(), 2);
    EXPECT_EQ(queryText(db(), "SELECT group_concat(body) FROM contents"), "a");
    // Only the chunk of body a is left, so no chunk outlives its body.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(index.cleanOrphans(), 0) << "every remaining body is referenced";
}

TEST_F(WorkspaceIndexLifecycle, TransactionsCommitTheirWorkAndRollBackOnFailure) {
    openNew();
    const std::string insert = "INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('a') + "', 'a')";
    // The value returned by the work is passed through to the caller once the transaction has
    // ended.
    EXPECT_EQ(index.executeTransaction([&](SqliteConnection& db) {
        db.execute(insert);
        return 42;
    }),
              42);

    // Three kinds of failure: a foreign exception, an SQL error and a refused argument. Each
    // inserts a row first, so there is something to roll back.
    const std::function<void(SqliteConnection&)> failingWork[] = {
        [](SqliteConnection& db) {
            db.execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('b') + "', 'b')");
            throw std::runtime_error("work failed");
        },
        [](SqliteConnection& db) {
            db.execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('b') + "', 'b')");
            db.execute("INSERT INTO no_such_table VALUES (1)");
        },
        [](SqliteConnection& db) {
            db.execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('b') + "', 'b')");
            SqliteWorkspaceIndex::requireNonBlank(" ", "project");
        },
    };
    for (const auto& work : failingWork) {
        // The exception types differ, so only the throwing itself is checked; what matters is the
        // state afterwards.
        EXPECT_ANY_THROW(index.executeTransaction(work));
        // Autocommit is on only outside a transaction. If one were left open, the next case could
        // not begin its own.
        EXPECT_TRUE(db().isAutocommit());
        EXPECT_EQ(queryText(db(), "SELECT group_concat(body) FROM contents"), "a") << "the failed work was undone";
    }
    // A separate connection sees only committed rows, so this shows that the first insert reached
    // the database and the failed ones did not.
    auto reader = index.openVerifiedReadConnection(dbFile);
    EXPECT_EQ(queryInt(reader, "SELECT COUNT(*) FROM contents"), 1);
}

TEST_F(WorkspaceIndexLifecycle, ReadsSeeCommittedRowsWhileAWriteTransactionIsOpen) {
    openNew();
    db().execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('a') + "', 'committed')");
    index.executeTransaction([&](SqliteConnection& writer) {
        writer.execute("INSERT INTO contents(content_hash, body) VALUES ('" + hashOf('b') + "', 'uncommitted')");
        // In WAL mode a reader works from the last committed state and does not wait for the
        // writer. The open also verifies the database, so that step must not need the write lock
        // either.
        auto reader = index.openVerifiedReadConnection(dbFile);
        EXPECT_EQ(queryText(reader, "SELECT group_concat(body) FROM contents"), "committed");
        // And from another thread, on its own connection.
        auto fromThread = std::async(std::launch::async, [&] {
            auto own = index.openVerifiedReadConnection(dbFile);
            return queryText(own, "SELECT group_concat(body) FROM contents");
        });
        // Waiting inside the transaction matters: after the commit the reader could see both rows.
        EXPECT_EQ(fromThread.get(), "committed");
    });
    // A connection opened after the commit sees both rows, so the earlier results were due to
    // isolation and not to a lost insert.
    auto reader = index.openVerifiedReadConnection(dbFile);
    EXPECT_EQ(queryInt(reader, "SELECT COUNT(*) FROM contents"), 2);
}

TEST_F(WorkspaceIndexLifecycle, ActiveRecipesAreReadAndPublishedUnderTheirKeys) {
    openNew();
    const std::string key = "active.semantic_recipe_id";
    // A key that has not been published is a plain "no", not an error.
    EXPECT_FALSE(index.hasActiveRecipe(key, hashOf('1')));

    index.executeTransaction([&](SqliteConnection& db) { SqliteWorkspaceIndex::publishActiveRecipe(db, key, hashOf('1')); });
    EXPECT_TRUE(index.hasActiveRecipe(key, hashOf('1')));
    // The answer depends on the pair: the right key with another id, or the right id under another
    // key, does not count as active.
    EXPECT_FALSE(index.hasActiveRecipe(key, hashOf('2')));
    EXPECT_FALSE(index.hasActiveRecipe("active.lexical_recipe_id", hashOf('1')));

    index.executeTransaction([&](SqliteConnection& db) { SqliteWorkspaceIndex::publishActiveRecipe(db, key, hashOf('2')); });
    EXPECT_TRUE(index.hasActiveRecipe(key, hashOf('2')));
    // Publishing again replaces the value under the key. The two rows are the schema digest and
    // this one recipe; a second insert would have made three.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vesk_meta"), 2);

    struct Refusal {
        std::string key;
        std::string id;
        const char* message;
    };
    // The first id has the wrong length, the second has the right length but upper-case digits,
    // and the third row pairs a valid id with a blank key, so the key alone causes that refusal.
    const Refusal refusals[] = {
        {key, "ABC", "Recipe IDs must be lowercase SHA-256 values."},
        {key, std::string(64, 'A'), "Recipe IDs must be lowercase SHA-256 values."},
        {" ", hashOf('3'), "The recipe key must not be blank."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.key + " " + r.id);
        // Reading checks its arguments as strictly as publishing does, so a malformed id is
        // reported and not answered with "not active".
        auto read = appFailure([&] { index.hasActiveRecipe(r.key, r.id); });
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->error().message, r.message);
        auto publish = appFailure([&] {
            // The refusal has to pass through the transaction unchanged, so that the caller gets
            // its message and not a general transaction error.
            index.executeTransaction([&](SqliteConnection& db) { SqliteWorkspaceIndex::publishActiveRecipe(db, r.key, r.id); });
        });
        ASSERT_TRUE(publish.has_value());
        EXPECT_EQ(publish->error().message, r.message);
    }
    // The count is the same as before the loop, so the refused publishes added nothing.
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM vesk_meta"), 2);
}

}  // namespace
}  // namespace vesk::testing

// The compiled-in SQLite and the carried sqlite-vec library work together.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vesk/support/hashing.hpp"
#include "vesk/support/resources.hpp"

namespace {

// A private in-memory database for each test, gone once the handle is closed.
struct Db {
    sqlite3* handle = nullptr;
    Db() { EXPECT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK); }
    ~Db() { sqlite3_close(handle); }
    // Returns the first column of the first row, or empty text when there is no row. The column
    // has to be non-NULL, since a string is built from its pointer.
    std::string text(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        std::string value;
        // The text belongs to the statement and must be copied before sqlite3_finalize releases
        // it.
        if (sqlite3_step(stmt) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    }
    // ASSERT needs a function returning void, and it leaves only this function: the calling test
    // goes on after a failure.
    void exec(const char* sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
};

// The version is asked once through SQL and once through the C function, so both must come from
// the same library.
TEST(SqliteEngine, IsTheCompiledInAmalgamation) {
    Db db;
    EXPECT_EQ(db.text("select sqlite_version()"), "3.53.2");
    EXPECT_STREQ(sqlite3_libversion(), "3.53.2");
}

// The porter stemmer reduces "running" and "runs" to "run", so rows 1 and 2 match. bm25 gives
// better matches smaller numbers, so ascending order puts row 2, with three hits, before row 1
// with one.
TEST(SqliteEngine, Fts5RanksByBm25WithPorterTokenizer) {
    Db db;
    db.exec("create virtual table t using fts5(body, tokenize = 'porter unicode61')");
    db.exec("insert into t(rowid, body) values (1, 'a running dog'), (2, 'runs runs run'), (3, 'cats sleep')");
    EXPECT_EQ(db.text("select group_concat(rowid, ',') from (select rowid from t where t match 'run' order by bm25(t))"),
              "2,1");
}

TEST(SqliteEngine, LoadsTheCarriedVectorExtension) {
    auto lib = vesk::support::findResource("sqlite-vec/0.1.9/linux-x86_64/vec0.so");
    ASSERT_TRUE(lib.has_value());
    // SQLite loads extensions from a file path, so the carried bytes are written out first. The
    // process id keeps test processes running side by side apart.
    auto dir = std::filesystem::temp_directory_path() / ("vesk-vec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "vec0.so";
    {
        // The block closes the stream, so the whole library is on disk before it is loaded.
        std::ofstream out(file, std::ios::binary);
        out.write(lib->data(), static_cast<std::streamsize>(lib->size()));
    }
    Db db;
    // Extension loading is off by default. It is switched on for this connection only, and off
    // again right after the load.
    ASSERT_EQ(sqlite3_db_config(db.handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), SQLITE_OK);
    char* err = nullptr;
    // With no entry point given, SQLite falls back to a name made from the letters of the file
    // name, sqlite3_vec_init for vec0.so, so the file name matters.
    ASSERT_EQ(sqlite3_load_extension(db.handle, file.c_str(), nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_db_config(db.handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    EXPECT_EQ(db.text("select vec_version()"), "v0.1.9");
    db.exec("create virtual table v using vec0(embedding float[2])");
    db.exec("insert into v(rowid, embedding) values (1, '[0,1]'), (2, '[1,0]'), (3, '[0.9,0.1]')");
    // Row 2 is the query itself at distance 0, row 3 lies about 0.14 away and row 1 about 1.41; k
    // = 2 drops row 1.
    EXPECT_EQ(db.text("select group_concat(rowid, ',') from (select rowid from v where embedding match '[1,0]' and k = 2 order by distance)"),
              "2,3");
    std::filesystem::remove_all(dir);
}

// The digests are taken by the build; each must be the digest of the bytes carried.
TEST(Resources, EveryCarriedDigestMatchesItsBytes) {
    for (std::string_view path : vesk::support::resourcePaths()) {
        const vesk::support::EmbeddedResource* resource = vesk::support::findEmbeddedResource(path);
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(resource, nullptr) << path;
        EXPECT_EQ(resource->sha256, vesk::support::Hashing::sha256Hex(resource->bytes)) << path;
    }
    EXPECT_EQ(vesk::support::findEmbeddedResource("no/such/file"), nullptr);
}

// The same unknown path gives an empty result from findResource but an exception from
// requireResource, which treats a missing resource as a programming error.
TEST(Resources, UnknownPathIsAbsent) {
    EXPECT_FALSE(vesk::support::findResource("no/such/file").has_value());
    EXPECT_THROW(vesk::support::requireResource("no/such/file"), std::logic_error);
}

}  // namespace

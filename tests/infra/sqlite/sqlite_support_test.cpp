// Helpers shared by the program's SQLite databases: the error classes that mean
// "rebuild", deleting a database with its companions, the carried schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "index_test_support.hpp"
#include "vesk/infra/sqlite/sqlite_support.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::testing {
namespace {

using infra::SqliteError;

// In these rows the corrupt classes also count as schema-incompatible, but not the other way
// round: a missing table calls for a rebuild although the file itself is sound.
TEST(SqliteSupport, ErrorsThatMeanTheDatabaseMustBeRebuilt) {
    struct Case {
        int code;
        const char* message;
        bool corrupt;
        bool incompatible;
    };
    // Corruption is read from the code alone, extended codes included: SQLITE_CORRUPT_INDEX is
    // 779, and 779 & 0xff gives 11, SQLITE_CORRUPT, so an empty message still matches. For plain
    // SQLITE_ERROR the message decides, in either letter case and with the colon required. A busy
    // database stays out even when its text mentions a missing table.
    const Case cases[] = {
        {SQLITE_NOTADB, "file is not a database", true, true},
        {SQLITE_CORRUPT, "database disk image is malformed", true, true},
        {SQLITE_CORRUPT_VTAB, "vtable constructor failed", true, true},
        {SQLITE_CORRUPT_INDEX, "", true, true},
        {SQLITE_ERROR, "no such table: vesk_meta", false, true},
        {SQLITE_ERROR, "in prepare, NO SUCH COLUMN: value", false, true},
        {SQLITE_ERROR, "no such index: idx", false, true},
        {SQLITE_ERROR, "no such view: v", false, true},
        {SQLITE_ERROR, "no such trigger: t", false, true},
        {SQLITE_ERROR, "no such function: vec_version", false, false},
        {SQLITE_ERROR, "no such table vesk_meta", false, false},
        {SQLITE_ERROR, "", false, false},
        {SQLITE_BUSY, "no such table: locked", false, false},
        {SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
        SqliteError error(c.message, c.code);
        EXPECT_EQ(infra::SqliteSupport::isCorruptDatabase(error), c.corrupt);
        EXPECT_EQ(infra::SqliteSupport::isSchemaIncompatible(error), c.incompatible);
    }
}

TEST(SqliteSupport, DeleteDatabaseRemovesTheFileAndItsCompanions) {
    TempTree temp;
    const auto file = temp.root() / "index.db";
    // The empty suffix stands for the database file itself, so this loop covers three files.
    for (const char* suffix : {"", "-wal", "-shm"}) writeFile(file.string() + suffix, "x");
    writeFile(temp.root() / "index.db-journal", "x");

    infra::SqliteSupport::deleteDatabase(file);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(file.string() + suffix));
    // Only the write-ahead log companions belong to the database here; a rollback journal beside
    // it must survive the deletion.
    EXPECT_TRUE(std::filesystem::exists(temp.root() / "index.db-journal"));
    EXPECT_NO_THROW(infra::SqliteSupport::deleteDatabase(file)) << "absent files are fine";
}

TEST(SqliteSupport, BundledSchemaCarriesTheDigestOfItsExactBytes) {
    auto schema = infra::SqliteSupport::loadBundledSchema("/db/schema.sql", "bundled workspace schema is missing: ");
    // The loader takes the path with a leading slash and the resource lookup takes it without one;
    // both must reach the same bytes.
    const auto bytes = support::requireResource("db/schema.sql");
    EXPECT_EQ(schema.sql, bytes);
    EXPECT_EQ(schema.sha256, support::Hashing::sha256Hex(bytes));
    EXPECT_EQ(schema.toString(), "BundledSchema[sql=" + schema.sql + ", sha256=" + schema.sha256 + "]");

    // FAIL returns from the test instead of throwing, so the handler below sees only the loader's
    // own error. Its text is the caller's prefix followed by the path exactly as passed in, slash
    // included.
    try {
        infra::SqliteSupport::loadBundledSchema("/db/absent.sql", "bundled workspace schema is missing: ");
        FAIL() << "loaded a resource the program does not carry";
    } catch (const support::IoError& error) {
        EXPECT_STREQ(error.what(), "bundled workspace schema is missing: /db/absent.sql");
    }
}

}  // namespace
}  // namespace vesk::testing

// Helpers shared by every SQLite database of the program (the workspace index
// and the processing cache): the carried schema with its digest, the error
// classes that mean "rebuild", and deletion of a database with its companions.
// Stateless; safe on every thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra::SqliteSupport {

// A schema carried inside the program: its text and the lowercase hex SHA-256
// of its exact bytes, which databases store to recognise their schema.
struct BundledSchema {
    std::string sql;
    std::string sha256;

    std::string toString() const;  // BundledSchema[sql=..., sha256=...]
    bool operator==(const BundledSchema& other) const = default;
};

// `resourceName` as the program names it ("/db/schema.sql"). A missing resource
// is an IoError whose message is missingResourceMessage + resourceName.
BundledSchema loadBundledSchema(std::string_view resourceName, std::string_view missingResourceMessage);

// Not a database, or corrupt (SQLITE_NOTADB, SQLITE_CORRUPT and its extended codes).
bool isCorruptDatabase(const SqliteError& error);

// Corrupt, or an SQLITE_ERROR saying that a table, column, index, view or
// trigger the statement names does not exist.
bool isSchemaIncompatible(const SqliteError& error);

// Another connection held the database past the busy wait (SQLITE_BUSY,
// SQLITE_LOCKED and their extended codes).
bool isBusy(const SqliteError& error);

// Deletes the file, then file + "-wal", then file + "-shm", where present.
// A failure to delete throws IoError.
void deleteDatabase(const std::filesystem::path& databaseFile);

}  // namespace vesk::infra::SqliteSupport

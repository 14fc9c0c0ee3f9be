/*
 * Loads the carried schema, sorts SQLite errors into kinds and removes a database from disk. The
 * error tests build on each other: corruption also counts as an incompatible schema, while a busy
 * database is a separate case. Nothing here opens a connection or keeps state between calls.
 */
#include "vesk/infra/sqlite/sqlite_support.hpp"

#include <sqlite3.h>

#include <regex>
#include <system_error>

#include "vesk/support/errors.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::infra::SqliteSupport {

std::string BundledSchema::toString() const { return "BundledSchema[sql=" + sql + ", sha256=" + sha256 + "]"; }

BundledSchema loadBundledSchema(std::string_view resourceName, std::string_view missingResourceMessage) {
    std::string_view lookup = resourceName;
    // Resources are looked up without a leading slash: "/db/schema.sql" is sought as
    // "db/schema.sql". Only one slash is dropped, and the error below still shows the name as
    // given.
    if (!lookup.empty() && lookup.front() == '/') lookup.remove_prefix(1);
    const support::EmbeddedResource* resource = support::findEmbeddedResource(lookup);
    if (!resource) throw support::IoError(std::string(missingResourceMessage) + std::string(resourceName));
    return BundledSchema{std::string(resource->bytes), std::string(resource->sha256)};
}

bool isCorruptDatabase(const SqliteError& error) {
    return error.primaryCode() == SQLITE_NOTADB || error.primaryCode() == SQLITE_CORRUPT;
}

bool isBusy(const SqliteError& error) {
    return error.primaryCode() == SQLITE_BUSY || error.primaryCode() == SQLITE_LOCKED;
}

bool isSchemaIncompatible(const SqliteError& error) {
    if (isCorruptDatabase(error)) return true;
    // SQLITE_ERROR is SQLite's general code, also used for syntax errors, so only the message text
    // can tell a missing object: "no such table: documents" matches, "no such function: f" does
    // not.
    if (error.primaryCode() != SQLITE_ERROR) return false;
    static const std::regex missingObject("no such (table|column|index|view|trigger):",
                                          std::regex::ECMAScript | std::regex::icase);
    std::string message = error.what();
    return !message.empty() && std::regex_search(message, missingObject);
}

void deleteDatabase(const std::filesystem::path& databaseFile) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = databaseFile;
        file += suffix;
        std::error_code error;
        // An absent file sets no error, so a database without companions passes. A real failure
        // ends the loop, leaving later files in place though earlier ones are gone.
        std::filesystem::remove(file, error);
        if (error) throw support::IoError("Could not delete " + file.string() + ": " + error.message());
    }
}

}  // namespace vesk::infra::SqliteSupport

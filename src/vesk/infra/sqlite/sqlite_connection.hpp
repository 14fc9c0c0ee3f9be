// RAII owners of an SQLite connection and a prepared statement, and SqliteError,
// the failure every SQLite call reports. Values are bound as parameters, never
// spliced into SQL. A connection and its statements belong to one thread at a
// time; distinct connections may be used in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::infra {

// An SQL error: the message and SQLite's extended result code.
class SqliteError : public std::runtime_error {
public:
    // SQLITE_ERROR unless told otherwise: errors raised by our own checks.
    explicit SqliteError(const std::string& message);
    SqliteError(const std::string& message, int extendedCode);

    int extendedCode() const { return extendedCode_; }
    int primaryCode() const { return extendedCode_ & 0xff; }

private:
    int extendedCode_;
};

class SqliteStatement;

class SqliteConnection {
public:
    // Opens read-write; SQLite creates the file when it does not exist. Extended
    // result codes are switched on so callers can tell corruption apart.
    static SqliteConnection open(const std::filesystem::path& file);

    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Closing never fails: SQLite defers the release of a handle that still has
    // unfinished statements until they are finalised.
    void close() noexcept;

    // Runs a script of one or more statements, discarding their rows.
    void execute(const std::string& sql);
    SqliteStatement prepare(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE (triggers and cascades excluded).
    std::int64_t changes() const;
    // Rows changed by every INSERT, UPDATE and DELETE since the connection opened, triggers included.
    std::int64_t totalChanges() const;
    // False while an explicit transaction is open.
    bool isAutocommit() const;

    // Throws SqliteError with the connection's current message and code.
    [[noreturn]] void fail() const;

private:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1.
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SqliteStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    // Binds text that SQLite reads in place instead of copying: the bytes must
    // stay alive and unchanged until the statement is reset or the parameter
    // bound again. For large values bound right before the statement runs.
    SqliteStatement& bindUncopied(int index, std::string_view text);
    SqliteStatement& bindBlob(int index, std::string_view bytes);
    SqliteStatement& bindNull(int index);
    // The text, or SQL NULL when absent.
    SqliteStatement& bindNullableString(int index, const std::optional<std::string>& text);
    // Binds values[i] at firstIndex + i.
    SqliteStatement& bindStringParameters(int firstIndex, const std::vector<std::string>& values);

    // Advances to the next row: true when one is available, false when done.
    bool step();
    // Steps a statement that yields no rows (or whose rows do not matter) to its end.
    void run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    bool isNull(int column) const;
    std::int64_t columnInt64(int column) const;
    int columnInt(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    // The text where SQLite holds it, valid until the statement steps, resets
    // or reads the column in another form.
    std::string_view columnTextView(int column) const;
    std::optional<std::string> columnNullableText(int column) const;
    std::string columnBlob(int column) const;

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace vesk::infra

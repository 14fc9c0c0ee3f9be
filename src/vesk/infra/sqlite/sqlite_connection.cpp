/*
 * A connection prepares statements, and a statement keeps the raw database pointer beside its own
 * handle so that its failures can be reported with the connection's message. Failed result codes
 * end in a thrown SqliteError. Moving either owner empties the source, so a handle has one owner
 * to release it. A statement is normally bound, stepped, read column by column while on a row, and
 * reset before it is bound for another run.
 */
#include "vesk/infra/sqlite/sqlite_connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace vesk::infra {

SqliteError::SqliteError(const std::string& message) : SqliteError(message, SQLITE_ERROR) {}

SqliteError::SqliteError(const std::string& message, int extendedCode)
    : std::runtime_error(message), extendedCode_(extendedCode) {}

namespace {

// With a handle, message and code come from the connection and rc is ignored. They describe its
// most recent call, so this must run before another SQLite call replaces them. Without a handle,
// the generic text for rc is used.
[[noreturn]] void failOn(sqlite3* db, int rc) {
    if (db == nullptr) throw SqliteError(sqlite3_errstr(rc), rc);
    throw SqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

}  // namespace

SqliteConnection SqliteConnection::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    SqliteConnection connection(db);  // owns the handle even when opening failed
    // The message is copied into the exception before unwinding destroys the connection and closes
    // the handle that holds it.
    if (rc != SQLITE_OK) failOn(db, rc);
    sqlite3_extended_result_codes(db, 1);
    return connection;
}

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    // Without this check a self-move would close the connection and leave it empty.
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void SqliteConnection::close() noexcept {
    // The member is cleared as the handle is handed over, so a second close, or the destructor
    // after a close, does nothing.
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

void SqliteConnection::execute(const std::string& sql) {
    if (db_ == nullptr) throw SqliteError("connection is closed", SQLITE_MISUSE);
    char* message = nullptr;
    // Execution stops at the first statement that fails. Earlier statements of the script stay in
    // effect unless a transaction around them is rolled back.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite allocates the message, so it is copied first and then released with sqlite3_free.
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw SqliteError(text, sqlite3_extended_errcode(db_));
    }
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    if (db_ == nullptr) throw SqliteError("connection is closed", SQLITE_MISUSE);
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so the view need not end in a NUL. No tail pointer is requested:
    // one call compiles the first statement of the text.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        failOn(db_, rc);
    }
    // SQLite reports success with a null statement when the text holds nothing but blanks or
    // comments.
    if (stmt == nullptr) throw SqliteError("statement is empty");
    return SqliteStatement(db_, stmt);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

std::int64_t SqliteConnection::totalChanges() const { return sqlite3_total_changes64(db_); }

// A closed connection counts as autocommit, since it can have no transaction open.
bool SqliteConnection::isAutocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

// The code given here matters only when there is no handle; otherwise the connection's own code is
// used.
void SqliteConnection::fail() const { failOn(db_, SQLITE_ERROR); }

// The database pointer is borrowed and is not closed here.
SqliteStatement::~SqliteStatement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalised before its pointer is overwritten, or it would
        // leak and keep a closed connection's handle alive.
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

void SqliteStatement::check(int rc) const {
    if (rc != SQLITE_OK) failOn(db_, rc);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away
    // after the call. A view whose data pointer is null binds SQL NULL, not empty text.
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bindUncopied(int index, std::string_view text) {
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bindBlob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

SqliteStatement& SqliteStatement::bindNullableString(int index, const std::optional<std::string>& text) {
    return text ? bind(index, *text) : bindNull(index);
}

SqliteStatement& SqliteStatement::bindStringParameters(int firstIndex, const std::vector<std::string>& values) {
    // With firstIndex 2 and three values, parameters 2, 3 and 4 are bound; an empty list binds
    // nothing.
    for (std::size_t i = 0; i < values.size(); ++i) bind(firstIndex + static_cast<int>(i), values[i]);
    return *this;
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // No return follows because failOn never returns.
    failOn(db_, rc);
}

void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    // The result is ignored because it repeats the failure of the last step, which has already
    // been thrown there.
    sqlite3_reset(stmt_);
    // A reset keeps the old bindings; clearing them turns a parameter the next run leaves unbound
    // into NULL instead of a stale value.
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// SQL NULL reads as 0 here and in the other numeric readers; ask isNull first where the difference
// matters.
std::int64_t SqliteStatement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

int SqliteStatement::columnInt(int column) const { return sqlite3_column_int(stmt_, column); }

double SqliteStatement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SqliteStatement::columnText(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    // The text is fetched before its size, because fetching may convert the value and change its
    // byte count. Using the size keeps embedded NUL characters.
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view SqliteStatement::columnTextView(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> SqliteStatement::columnNullableText(int column) const {
    // The type is checked before the text is read, since SQLite leaves the reported type undefined
    // after a conversion.
    if (isNull(column)) return std::nullopt;
    return columnText(column);
}

std::string SqliteStatement::columnBlob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    // SQLite returns null for a zero-length blob as well as for NULL, so both give an empty
    // string.
    if (data == nullptr) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace vesk::infra

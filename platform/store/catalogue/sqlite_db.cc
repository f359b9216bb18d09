/*
 * Wraps SQLite's C calls so that one object owns a connection and another owns each statement
 * prepared on it. A statement that fails to prepare keeps a null handle, which step() answers with
 * SQLITE_MISUSE and run() with false. Use runs in order: bind, step while SQLITE_ROW comes back,
 * read the columns of that row, then reset before binding again.
 */
#include "platform/store/catalogue/sqlite_db.h"

namespace trell {

SqliteDb::~SqliteDb() {
    close();
}

bool SqliteDb::open(const std::string& uri, int flags, std::string* error) {
    // An earlier connection goes first, so a failed open leaves none at all.
    close();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite may hand back a handle even on failure; it holds the message, so it is closed
        // only after that is copied.
        sqlite3_close(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, 60000);
    _db = db;
    return true;
}

void SqliteDb::close() {
    // With the v2 call, a connection whose statements are still alive lingers until the last is
    // finalized.
    if (_db != nullptr) sqlite3_close_v2(_db);
    _db = nullptr;
}

bool SqliteDb::exec(const std::string& sql, std::string* error) {
    char* why = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &why) == SQLITE_OK) return true;
    *error = why != nullptr ? why : message();
    sqlite3_free(why);
    return false;
}

std::string SqliteDb::message() const {
    return _db != nullptr ? sqlite3_errmsg(_db) : "no database";
}

int SqliteDb::code() const {
    // The low byte is the primary code: SQLITE_IOERR_READ, 266, gives 10, SQLITE_IOERR.
    return _db != nullptr ? sqlite3_errcode(_db) & 0xff : SQLITE_MISUSE;
}

SqliteStatement::SqliteStatement(const SqliteDb& db, const char* sql) {
    if (db.handle() != nullptr &&
        sqlite3_prepare_v2(db.handle(), sql, -1, &_stmt, nullptr) != SQLITE_OK)
        _stmt = nullptr;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(_stmt);
}

void SqliteStatement::reset() {
    sqlite3_reset(_stmt);
    // sqlite3_reset alone keeps the bindings; cleared parameters read as NULL.
    sqlite3_clear_bindings(_stmt);
}

void SqliteStatement::bind(int i, const std::string& text) {
    sqlite3_bind_text(_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::bind(int i, int64_t value) {
    sqlite3_bind_int64(_stmt, i, value);
}

void SqliteStatement::bind(int i, double value) {
    sqlite3_bind_double(_stmt, i, value);
}

void SqliteStatement::bind_static(int i, std::string_view text) {
    sqlite3_bind_text(_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void SqliteStatement::bind_blob_static(int i, const void* bytes, std::size_t n) {
    sqlite3_bind_blob(_stmt, i, bytes, static_cast<int>(n), SQLITE_STATIC);
}

void SqliteStatement::bind_null(int i) {
    sqlite3_bind_null(_stmt, i);
}

int SqliteStatement::step() {
    if (_stmt == nullptr) return SQLITE_MISUSE;
    return sqlite3_step(_stmt) & 0xff;
}

bool SqliteStatement::run() {
    int rc;
    while ((rc = step()) == SQLITE_ROW) {
    }
    const bool done = rc == SQLITE_DONE;
    // Resetting ends the run but keeps the bindings; the outcome is taken before it.
    sqlite3_reset(_stmt);
    return done;
}

std::string SqliteStatement::text(int column) const {
    const auto* p = sqlite3_column_text(_stmt, column);
    if (p == nullptr) return "";
    // Taking the byte count keeps text with embedded NULs whole.
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)));
}

int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(_stmt, column);
}

double SqliteStatement::real(int column) const {
    return sqlite3_column_double(_stmt, column);
}

bool SqliteStatement::is_null(int column) const {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

int64_t SqliteStatement::steps() const {
    // The final 0 leaves the counter running, so runs add up.
    return _stmt == nullptr ? 0 : sqlite3_stmt_status(_stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
}

}  // namespace trell

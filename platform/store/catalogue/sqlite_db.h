// A thin hold on SQLite for the store's catalogue: a connection and its
// prepared statements, each released with its owner, and errors as one
// line of text.
#ifndef TRELL_STORE_CATALOGUE_SQLITE_DB_H
#define TRELL_STORE_CATALOGUE_SQLITE_DB_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trell {

// One connection.  Neither copied nor moved.
class SqliteDb {
  public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens `uri` (a path or a "file:" URI) with `flags` (SQLITE_OPEN_*);
    // false with *error when it cannot be opened.  A busy database is
    // waited for up to 60 s.
    bool open(const std::string& uri, int flags, std::string* error);
    void close();
    bool is_open() const { return _db != nullptr; }

    // Runs `sql` (statements without results); false with *error.
    bool exec(const std::string& sql, std::string* error);

    // The last error of the connection: "database disk image is malformed".
    std::string message() const;
    // Its primary result code (SQLITE_CORRUPT, SQLITE_FULL ...).
    int code() const;

    sqlite3* handle() const { return _db; }

  private:
    sqlite3* _db = nullptr;
};

// A prepared statement of a connection; reset and bound again for each use.
class SqliteStatement {
  public:
    SqliteStatement(const SqliteDb& db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool ok() const { return _stmt != nullptr; }
    // Clears the bindings and the last run.
    void reset();
    // Binds parameter `i` (from 1).
    void bind(int i, const std::string& text);
    void bind(int i, int64_t value);
    void bind(int i, double value);
    void bind_null(int i);
    // Binds `text` (or `n` bytes at `bytes`) without a copy: it must stay as
    // it is until the statement is reset.
    void bind_static(int i, std::string_view text);
    void bind_blob_static(int i, const void* bytes, std::size_t n);
    // SQLITE_ROW, SQLITE_DONE or the error.
    int step();
    // Runs to its end: true when it finished without an error.
    bool run();

    std::string text(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    bool is_null(int column) const;

    // Rows the statement visited in its runs since it was prepared: the
    // virtual machine's steps, which grow with the rows a query touches.
    int64_t steps() const;

  private:
    sqlite3_stmt* _stmt = nullptr;
};

}  // namespace trell

#endif

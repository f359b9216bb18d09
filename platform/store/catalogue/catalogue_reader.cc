// The catalogue's queries, each through an index.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/log.h"
#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/hex_text.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// The caller must have stepped the statement to a row. Columns are read by position, so the SELECT
// list in array_documents has to keep the order noted below; a column put in the middle would
// shift every later field without any error from SQLite.
IndexEntry entry_of(const SqliteStatement& q) {
    // Columns: path, kind, agent, name, tag, collected_at, sha256,
    // duration, bytes, incomplete.
    IndexEntry e;
    e.path = q.text(0);
    e.kind = q.text(1);
    e.agent = q.text(2);
    e.name = q.text(3);
    e.tag = q.text(4);
    e.collected_at = q.text(5);
    e.sha256 = q.text(6);
    e.duration = q.real(7);
    e.bytes = static_cast<unsigned long long>(q.integer(8));
    e.incomplete = q.integer(9) != 0;
    return e;
}

// trap_of reads these by number, 0 for line up to 14 for length. A new column belongs at the end,
// with its own read added there; traps and trap both select through this list.
constexpr char kTrapColumns[] =
    "line, trap_id, time, sender, port, version, community, trap_oid, bindings, document, "
    "unknown, repeats, folded, offset, length";

// Builds a whole trap from the current row of a query over kTrapColumns. The offset and length it
// carries say where the line lies in traps.jsonl, which catalogued_trap_line needs to fetch the
// original text.
CatalogueTrap trap_of(const SqliteStatement& q) {
    CatalogueTrap t;
    t.line = static_cast<std::size_t>(q.integer(0));
    t.id = q.text(1);
    TrapLogRecord& r = t.record;
    r.time = q.text(2);
    r.sender = q.text(3);
    r.port = static_cast<unsigned long long>(q.integer(4));
    r.version = q.text(5);
    r.community = q.text(6);
    r.trap_oid = q.text(7);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // array, so the trap comes back with no bindings instead of ending the query. A key missing
    // from a binding becomes an empty string.
    const auto bindings = nlohmann::json::parse(q.text(8), nullptr, false);
    if (bindings.is_array())
        for (const auto& b : bindings)
            r.bindings.push_back(
                TrapBinding{b.value("oid", ""), b.value("type", ""), b.value("value", "")});
    r.document = q.text(9);
    r.unknown = q.integer(10) != 0;
    r.repeats = static_cast<unsigned long long>(q.integer(11));
    t.folded = static_cast<uint64_t>(q.integer(12));
    t.offset = q.integer(13);
    t.length = q.integer(14);
    return t;
}

// The names carry the alias r because latest_runs joins runs with run_targets, which has a target
// column too; without it that name would be ambiguous. A query using this list must therefore call
// the runs table r.
constexpr char kRunColumns[] =
    "r.line, r.time, r.target, r.name, r.agent, r.ok, r.reason, r.requests, r.committed, "
    "r.dropped, r.incomplete_tables, r.duration, r.last_success, r.last_failure, "
    "r.last_failure_reason, r.consecutive_failures, r.hardware, r.carried";

// Reads the row by the positions of kRunColumns, 0 to 17, so the two must change together. Its
// line doubles as the paging cursor in runs.
CatalogueRun run_of(const SqliteStatement& q) {
    CatalogueRun out;
    out.line = static_cast<std::size_t>(q.integer(0));
    RunLine& r = out.run;
    r.time = q.text(1);
    r.target = q.text(2);
    r.name = q.text(3);
    r.agent = q.text(4);
    r.ok = q.integer(5) != 0;
    r.reason = q.text(6);
    r.requests = static_cast<uint64_t>(q.integer(7));
    r.committed = static_cast<uint64_t>(q.integer(8));
    r.dropped = static_cast<uint64_t>(q.integer(9));
    r.incomplete_tables = static_cast<uint64_t>(q.integer(10));
    r.duration = q.real(11);
    r.last_success = q.text(12);
    r.last_failure = q.text(13);
    r.last_failure_reason = q.text(14);
    r.consecutive_failures = static_cast<uint64_t>(q.integer(15));
    r.hardware = q.text(16);
    r.carried = q.integer(17) != 0;
    return out;
}

}  // namespace

// Does not throw when the catalogue cannot be opened: the reason stays in _error and every later
// query fails on it. Methods with an error argument hand the text on, while those without one just
// return false, so their false can also mean that nothing could be read.
CatalogueReader::CatalogueReader(const StoreCatalogue& catalogue) : _catalogue(catalogue) {
    const int flags = catalogue.in_memory() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (catalogue.uri().empty()) {
        _error = "no catalogue of " + catalogue.store();
    } else if (!_db.open(catalogue.uri(), flags, &_error)) {
        _error = "cannot read the catalogue " + catalogue.uri() + ": " + _error;
    }
}

CatalogueReader::~CatalogueReader() = default;

// Writes *error only on failure, so a caller's string is left as it was when the catalogue opened.
bool CatalogueReader::ok(std::string* error) const {
    if (_error.empty()) return true;
    *error = _error;
    return false;
}

// Appends to *out in the order of the index lines; an empty target asks for the documents of all
// targets. Traps' documents are left out by is_array. If reading fails midway, the entries read so
// far remain in *out, so the result counts only when this returns true.
bool CatalogueReader::array_documents(const std::string& target, std::vector<IndexEntry>* out,
                                      std::string* error) {
    if (!ok(error)) return false;
    // The catalogue may be open and yet have failed to take in index.jsonl; answering from its
    // tables then would pass off an incomplete list as the whole one.
    const std::string why = _catalogue.index_error();
    if (!why.empty()) {
        *error = why;
        return false;
    }
    constexpr char kColumns[] =
        "SELECT path, kind, agent, name, tag, collected_at, sha256, duration, bytes, incomplete "
        "FROM documents ";
    // The joined strings are temporaries that last until the constructor has returned. With a
    // target, documents_by_target already holds the matching rows in line order.
    SqliteStatement q(
        _db,
        target.empty()
            ? (std::string(kColumns) + "WHERE is_array = 1 ORDER BY line").c_str()
            : (std::string(kColumns) + "WHERE is_array = 1 AND target = ? ORDER BY line").c_str());
    if (!target.empty()) q.bind(1, target);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out->push_back(entry_of(q));
    // Added before the result is checked, so the steps of a failed query are counted as well.
    _steps += q.steps();
    // The loop ends on anything but a row; SQLITE_DONE alone means that the rows ran out, and any
    // other code is an error.
    if (rc != SQLITE_DONE) {
        *error = "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message();
        return false;
    }
    return true;
}

// Appends pairs of target and agent, sorted by the first line of each target rather than by name.
bool CatalogueReader::targets(std::vector<std::pair<std::string, std::string>>* out,
                              std::string* error) {
    if (!ok(error)) return false;
    SqliteStatement q(_db, "SELECT target, agent FROM targets ORDER BY first_line");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out->emplace_back(q.text(0), q.text(1));
    _steps += q.steps();
    if (rc != SQLITE_DONE) {
        *error = "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message();
        return false;
    }
    return true;
}

bool CatalogueReader::has_document(const std::string& path) {
    if (!_error.empty()) return false;
    SqliteStatement q(_db, "SELECT 1 FROM documents WHERE path = ? LIMIT 1");
    q.bind(1, path);
    const bool found = q.step() == SQLITE_ROW;
    _steps += q.steps();
    return found;
}

// Different documents can have the same bytes and so the same digest; the loop goes on through
// them until one has the file name wanted. Only the last part of the path is compared, so the
// directory does not matter.
bool CatalogueReader::has_document_digest(const std::string& sha256, const std::string& base) {
    if (!_error.empty()) return false;
    SqliteStatement q(_db, "SELECT path FROM documents WHERE sha256 = ?");
    q.bind(1, sha256);
    bool found = false;
    while (!found && q.step() == SQLITE_ROW) {
        const std::string path = q.text(0);
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // compared.
        found = path.substr(path.rfind('/') + 1) == base;
    }
    _steps += q.steps();
    return found;
}

// The table keeps digests as 32 raw bytes, so the hex text is turned into bytes first; text that
// is not hex cannot be in the table and gives false.
bool CatalogueReader::has_trap_line_digest(const std::string& digest) {
    if (!_error.empty()) return false;
    std::string bytes;
    if (!trellcollect::hex_bytes(digest, &bytes)) return false;
    SqliteStatement q(_db, "SELECT 1 FROM trap_line_digests WHERE digest = ?");
    // The bytes are bound in place; they are declared before the statement, so they outlive it.
    q.bind_blob_static(1, bytes.data(), bytes.size());
    const bool found = q.step() == SQLITE_ROW;
    _steps += q.steps();
    return found;
}

// Fills one page, newest line first, with the filters that are set joined by AND. A full page
// followed by more rows leaves in next_before the cursor for the next call; 0 means that this was
// the last page.
bool CatalogueReader::traps(const TrapQuery& query, TrapPage* page, std::string* error) {
    if (!ok(error)) return false;
    const std::string why = _catalogue.traps_error();
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // Newest first from the cursor, through the index of the filter (the
    // sender's or the trap OID's, both ordered by line), or through the
    // words' index.
    std::string sql = std::string("SELECT ") + kTrapColumns + " FROM traps WHERE line < ?1";
    // The parameters are numbered, so each keeps its number whichever filters are present: with a
    // trap OID alone the text has ?1, ?3 and ?5, and the binds below need no counting. The
    // filters' values are bound, never pasted into the SQL.
    if (!query.sender.empty()) sql += " AND sender = ?2";
    if (!query.trap_oid.empty()) sql += " AND trap_oid = ?3";
    // The rowid of trap_words is the line of the trap, which is what ties the word index to this
    // table.
    if (!query.words.empty())
        sql += " AND line IN (SELECT rowid FROM trap_words WHERE trap_words MATCH ?4)";
    sql += " ORDER BY line DESC LIMIT ?5";
    SqliteStatement q(_db, sql.c_str());
    if (!q.ok()) {
        *error = "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message();
        return false;
    }
    // A limit of 0 becomes 1 and a large one is cut to kMostPageRows, so a page can always move
    // the cursor on.
    const std::size_t limit = std::min(std::max<std::size_t>(query.limit, 1), kMostPageRows);
    // Lines count from 1, so 0 is free to mean no cursor; the largest integer then lets the newest
    // lines through.
    q.bind(1, query.before == 0 ? INT64_MAX : static_cast<int64_t>(query.before));
    if (!query.sender.empty()) q.bind(2, query.sender);
    if (!query.trap_oid.empty()) q.bind(3, query.trap_oid);
    if (!query.words.empty()) q.bind(4, query.words);
    // One more than the page: whether another page follows.
    q.bind(5, static_cast<int64_t>(limit + 1));
    page->traps.clear();
    page->next_before = 0;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        if (page->traps.size() == limit) {
            page->next_before = page->traps.back().line;
            break;
        }
        page->traps.push_back(trap_of(q));
    }
    _steps += q.steps();
    // SQLITE_ROW is a good end here too, as the break above leaves the loop with it. With words
    // given, the message quotes them, since a search expression that FTS5 cannot parse also ends
    // up here.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = query.words.empty()
                     ? "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message()
                     : "cannot search for \"" + query.words + "\": " + _db.message();
        return false;
    }
    return true;
}

// Both lists come from the small tables that hold one row per name, so the traps themselves are
// not scanned. The names are appended in sorted order; if the second query fails, the first list
// is already filled.
bool CatalogueReader::trap_names(std::vector<std::string>* senders,
                                 std::vector<std::string>* trap_oids, std::string* error) {
    if (!ok(error)) return false;
    for (auto [sql, out] :
         {std::make_pair("SELECT sender FROM senders ORDER BY sender", senders),
          std::make_pair("SELECT trap_oid FROM trap_oids ORDER BY trap_oid", trap_oids)}) {
        SqliteStatement q(_db, sql);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) out->push_back(q.text(0));
        _steps += q.steps();
        if (rc != SQLITE_DONE) {
            *error = "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message();
            return false;
        }
    }
    return true;
}

// Looks a trap up by line, or by id when line is 0. An id found on several lines gives the lowest
// of them. *out is left alone when nothing matches.
bool CatalogueReader::trap(std::size_t line, const std::string& id, CatalogueTrap* out) {
    if (!_error.empty()) return false;
    const std::string sql = std::string("SELECT ") + kTrapColumns + " FROM traps WHERE " +
                            (line != 0 ? "line = ?" : "trap_id = ? ORDER BY line LIMIT 1");
    SqliteStatement q(_db, sql.c_str());
    if (line != 0) {
        q.bind(1, static_cast<int64_t>(line));
    } else {
        q.bind(1, id);
    }
    const bool found = q.step() == SQLITE_ROW;
    if (found) *out = trap_of(q);
    _steps += q.steps();
    return found;
}

// Gives the number of all skipped lines but lists only the lowest `shown` of them, so a warning
// can stay short however many there are.
bool CatalogueReader::skipped_index_lines(std::size_t shown, std::vector<std::size_t>* first,
                                          std::size_t* count) {
    if (!_error.empty()) return false;
    SqliteStatement n(_db, "SELECT count(*) FROM skipped_lines");
    if (n.step() != SQLITE_ROW) return false;
    *count = static_cast<std::size_t>(n.integer(0));
    SqliteStatement q(_db, "SELECT line FROM skipped_lines ORDER BY line LIMIT ?");
    q.bind(1, static_cast<int64_t>(shown));
    while (q.step() == SQLITE_ROW) first->push_back(static_cast<std::size_t>(q.integer(0)));
    _steps += n.steps() + q.steps();
    return true;
}

// Gives one run for each target still in the state, sorted by target. run_targets already names
// the newest line, so the join fetches single rows by key instead of searching the history;
// forgotten targets are passed over although their runs are still in the table.
bool CatalogueReader::latest_runs(std::vector<CatalogueRun>* out, std::string* error) {
    if (!ok(error)) return false;
    const std::string why = _catalogue.runs_error();
    if (!why.empty()) {
        *error = why;
        return false;
    }
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM run_targets t JOIN runs r ON r.line = t.last_line WHERE "
                            "t.forgotten = 0 ORDER BY t.target";
    SqliteStatement q(_db, sql.c_str());
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out->push_back(run_of(q));
    _steps += q.steps();
    if (rc != SQLITE_DONE) {
        *error = "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message();
        return false;
    }
    return true;
}

// Pages through the runs of one target with the same cursor as traps: next_before is the line of
// the last run returned, and 0 when no more follow.
bool CatalogueReader::runs(const RunQuery& query, RunPage* page, std::string* error) {
    if (!ok(error)) return false;
    const std::string why = _catalogue.runs_error();
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // Newest first from the cursor, through the index of target and line.
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs r WHERE r.target = ?1 AND r.line < ?2 ORDER BY r.line "
                            "DESC LIMIT ?3";
    SqliteStatement q(_db, sql.c_str());
    const std::size_t limit = std::min(std::max<std::size_t>(query.limit, 1), kMostPageRows);
    q.bind(1, query.target);
    q.bind(2, query.before == 0 ? INT64_MAX : static_cast<int64_t>(query.before));
    // One row more than the page shows whether another page is needed.
    q.bind(3, static_cast<int64_t>(limit + 1));
    page->runs.clear();
    page->next_before = 0;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        if (page->runs.size() == limit) {
            page->next_before = page->runs.back().line;
            break;
        }
        page->runs.push_back(run_of(q));
    }
    _steps += q.steps();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = "cannot read the catalogue " + _catalogue.uri() + ": " + _db.message();
        return false;
    }
    return true;
}

bool CatalogueReader::counts(std::size_t* documents, std::size_t* traps, std::size_t* targets) {
    if (!_error.empty()) return false;
    // The two arrays are matched by position, so the order of the outputs must follow that of the
    // queries.
    std::size_t* outs[] = {documents, traps, targets};
    const char* sqls[] = {"SELECT count(*) FROM documents", "SELECT count(*) FROM traps",
                          "SELECT count(*) FROM targets"};
    for (int i = 0; i < 3; ++i) {
        SqliteStatement q(_db, sqls[i]);
        if (q.step() != SQLITE_ROW) return false;
        *outs[i] = static_cast<std::size_t>(q.integer(0));
    }
    return true;
}

// Opens the catalogue of the store for one query. Skipped index lines are only logged, after the
// documents have been read: the log names at most five of them with the full count, and the call
// still succeeds.
bool catalogued_array_documents(const std::string& store, const std::string& target,
                                std::vector<IndexEntry>* out, std::string* error) {
    StoreCatalogue catalogue(store);
    if (!catalogue.open(error)) {
        *error = "cannot read " + store + "/index.jsonl: " + std::strerror(ENOENT);
        return false;
    }
    CatalogueReader reader(catalogue);
    if (!reader.array_documents(target, out, error)) return false;
    std::vector<std::size_t> first;
    std::size_t count = 0;
    if (reader.skipped_index_lines(5, &first, &count) && count > 0)
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                   skipped_index_warning(store + "/index.jsonl", first, count).c_str());
    return true;
}

// Finds the line through the catalogue and then reads its text from the log itself, at the offset
// and length of the row. The outputs are set only when everything has succeeded.
bool catalogued_trap_line(const std::string& log, std::size_t line, const std::string& id,
                          std::string* text, std::size_t* number, uint64_t* folded) {
    const auto slash = log.rfind('/');
    const std::string base = slash == std::string::npos ? log : log.substr(slash + 1);
    if (base != "traps.jsonl") return false;
    // The catalogue belongs to the directory that holds the log: a/b/traps.jsonl leads to a/b, and
    // a bare traps.jsonl to the current directory.
    StoreCatalogue catalogue(slash == std::string::npos ? "." : log.substr(0, slash));
    std::string error;
    if (!catalogue.open(&error)) return false;
    CatalogueReader reader(catalogue);
    CatalogueTrap trap;
    if (!reader.trap(line, id, &trap)) return false;
    // O_NOFOLLOW refuses a symbolic link in place of the log, and O_NONBLOCK keeps the open from
    // waiting if a FIFO stands there.
    const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::string bytes(static_cast<std::size_t>(trap.length), '\0');
    const ssize_t got = pread(fd, &bytes[0], bytes.size(), trap.offset);
    ::close(fd);
    // A log shorter than the row says gives fewer bytes; that counts as not found, so a caller
    // never gets part of a line.
    if (got != static_cast<ssize_t>(bytes.size())) return false;
    *text = std::move(bytes);
    *number = trap.line;
    *folded = trap.folded;
    return true;
}

}  // namespace trell

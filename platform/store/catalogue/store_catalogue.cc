// The catalogue's writer: opening (or making) it and bringing it level
// with the journals.
#include "platform/store/catalogue/store_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "host/log.h"
#include "platform/store/catalogue/catalogue_ingest.h"
#include "platform/store/catalogue/catalogue_prune.h"
#include "platform/store/catalogue/catalogue_schema.h"
#include "platform/store/journal_digest.h"
#include "platform/store/pruned_journal.h"
#include "platform/store/run_journal.h"
#include "platform/store/unique_fd.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

using trellcollect::Fd;

constexpr char kIndexJournal[] = "index.jsonl";
constexpr char kTrapJournal[] = "traps.jsonl";

// The journals in the order a catch-up reads them.  Only index.jsonl must
// be there: a missing trap log or run journal is an empty one.
struct JournalFile {
    const char* name;
    Journal journal;
};
constexpr JournalFile kJournals[] = {
    {kIndexJournal, Journal::Index},
    {kTrapJournal, Journal::Traps},
    {kRunJournal, Journal::Runs},
};
constexpr std::size_t kChunk = 1 << 20;
// The part of a journal's start its mark keeps a digest of.
constexpr int64_t kFirstPart = 4096;

std::atomic<unsigned> g_memory_sequence{0};

// The writer's settings: a log ahead of the database (readers never wait
// for it), flushed at its checkpoints only (the journals are the record: a
// commit lost to a crash is read again), and a cache that holds the pages
// of a large catch-up.  A checkpoint every 50000 pages (200 MB of log)
// rather than SQLite's 1000: an index page that many batches of a follower
// change is written back once; the log is cut back to 64 MB after one.
// Statement journals in memory: no file is written for a statement that
// may have to be undone.
constexpr char kConnectionPragmas[] =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; "
    "PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 50000; "
    "PRAGMA journal_size_limit = 67108864;";

void warn(const std::string& what) {
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n", what.c_str());
}

bool is_corrupt(int code) {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Reads [from, to) of `fd`; short when the file is.
std::string read_range(int fd, int64_t from, int64_t to) {
    std::string out;
    if (to <= from) return out;
    out.resize(static_cast<std::size_t>(to - from));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = pread(fd, &out[got], out.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

struct Mark {
    int64_t inode = 0, offset = 0, lines = 0, last_start = 0;
    std::string first_hash, last_hash;
};

bool read_mark(const SqliteDb& db, const char* name, Mark* m) {
    SqliteStatement q(db,
                      "SELECT inode, offset, lines, first_hash, last_start, last_hash FROM "
                      "journals WHERE name = ?");
    q.bind(1, std::string(name));
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
        m->inode = q.integer(0);
        m->offset = q.integer(1);
        m->lines = q.integer(2);
        m->first_hash = q.text(3);
        m->last_start = q.integer(4);
        m->last_hash = q.text(5);
        return true;
    }
    *m = Mark();
    return rc == SQLITE_DONE;
}

bool write_mark(const SqliteDb& db, const char* name, const Mark& m) {
    SqliteStatement q(db,
                      "INSERT OR REPLACE INTO journals (name, inode, offset, lines, first_hash, "
                      "last_start, last_hash) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, std::string(name));
    q.bind(2, m.inode);
    q.bind(3, m.offset);
    q.bind(4, m.lines);
    q.bind(5, m.first_hash);
    q.bind(6, m.last_start);
    q.bind(7, m.last_hash);
    return q.run();
}

// Whether the lines the mark says were read are still the journal's.
bool mark_fits(int fd, const struct stat& st, const Mark& m) {
    if (m.offset == 0) return true;
    if (static_cast<int64_t>(st.st_ino) != m.inode || st.st_size < m.offset) return false;
    if (journal_digest(read_range(fd, 0, std::min(m.offset, kFirstPart))) != m.first_hash)
        return false;
    return journal_digest(read_range(fd, m.last_start, m.offset)) == m.last_hash;
}

// Opens the journal `name` of `dir`: 0; ENOENT when missing and
// `missing_is_empty`; else -1 with *error in the words of the store's
// readers.
int open_journal(const std::string& dir, const char* name, bool missing_is_empty, Fd* fd,
                 struct stat* st, std::string* error) {
    const std::string path = dir + "/" + name;
    fd->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd->fd < 0) {
        const int e = errno;
        if (e == ENOENT && missing_is_empty) return ENOENT;
        *error = e == ELOOP ? path + " is a symbolic link; refusing to read through it"
                            : "cannot read " + path + ": " + std::strerror(e);
        return -1;
    }
    if (fstat(fd->fd, st) != 0 || !S_ISREG(st->st_mode)) {
        *error = path + " is not a regular file";
        return -1;
    }
    return 0;
}

// Reads one journal from its mark (or its start) into the catalogue, in
// the transaction under way, at most *budget lines (each read counted off
// it; *stopped_short set when lines were left for later).  False on an SQLite error (the caller
// rolls back); *unreadable says why the file could not be read (the journal's rows are then left as
// they were).
bool ingest_journal(SqliteDb& db, const std::string& dir, const JournalFile& file, bool from_start,
                    std::size_t* budget, std::size_t* lines_read, bool* reset, bool* stopped_short,
                    std::string* unreadable) {
    const char* name = file.name;
    const Journal journal = file.journal;
    Fd fd(-1);
    struct stat st {};
    std::string why;
    const int rc = open_journal(dir, name, journal != Journal::Index, &fd, &st, &why);
    Mark mark;
    if (!read_mark(db, name, &mark)) return false;
    if (rc != 0 && rc != ENOENT) {
        *unreadable = why;
        return true;
    }
    if (rc == ENOENT) {
        // A trap log not made yet, or removed: nothing of it stays.
        if (mark.offset != 0 || mark.lines != 0) {
            *reset = true;
            if (!catalogue_forget(db, journal)) return false;
        }
        if (mark.offset == 0 && mark.lines == 0 && mark.inode == 0) return true;
        return write_mark(db, name, Mark());
    }
    bool read_again = false;
    if (from_start || !mark_fits(fd.fd, st, mark)) {
        read_again = true;
        if (mark.offset != 0 || mark.lines != 0) *reset = true;
        if (!catalogue_forget(db, journal)) return false;
        mark = Mark();
    }
    const Mark before = mark;
    mark.inode = static_cast<int64_t>(st.st_ino);
    CatalogueIngest ingest(db, journal);
    if (!ingest.ok()) return false;
    std::string buffer;
    int64_t at = mark.offset;  // the file offset of buffer[0]
    std::size_t used = 0;
    bool spent = false;
    bool last_line = false;  // a line was read: the mark's last line is a new one
    while (!spent) {
        std::string more = read_range(fd.fd, at + static_cast<int64_t>(buffer.size()),
                                      at + static_cast<int64_t>(buffer.size() + kChunk));
        if (more.empty()) break;
        buffer += more;
        std::size_t start = used;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (*budget == 0) {
                spent = *stopped_short = true;
                break;
            }
            --*budget;
            ++mark.lines;
            const int64_t line_start = at + static_cast<int64_t>(start);
            if (!ingest.add(std::string_view(buffer).substr(start, nl - start),
                            static_cast<std::size_t>(mark.lines), line_start))
                return false;
            mark.last_start = line_start;
            last_line = true;
            ++*lines_read;
        }
        used = start;
        if (used > kChunk) {
            buffer.erase(0, used);
            at += static_cast<int64_t>(used);
            used = 0;
        }
    }
    const int64_t offset = at + static_cast<int64_t>(used);
    if (!read_again && offset == before.offset && mark.inode == before.inode) return true;
    mark.offset = offset;
    // The digest of the last line read, once for the whole catch-up.
    if (last_line) mark.last_hash = journal_digest(read_range(fd.fd, mark.last_start, mark.offset));
    if (mark.offset > 0)
        mark.first_hash = journal_digest(read_range(fd.fd, 0, std::min(mark.offset, kFirstPart)));
    return ingest.finish() && write_mark(db, name, mark);
}

// Applies the records of pruned.jsonl from its mark (from its start when
// `from_start` or the mark no longer fits) in the transaction under way:
// of each, the lines it names of a journal the catalogue holds as that
// very file go.  A record naming lines not read yet (a catch-up cut into
// batches) waits for a later catch-up.  False on an SQLite error.
bool ingest_pruned(SqliteDb& db, const std::string& dir, bool from_start) {
    Fd fd(-1);
    struct stat st {};
    std::string why;
    const int rc = open_journal(dir, kPrunedJournal, true, &fd, &st, &why);
    Mark mark;
    if (!read_mark(db, kPrunedJournal, &mark)) return false;
    if (rc != 0) {
        // None (or none readable): nothing more to apply.
        if (mark.offset == 0 && mark.lines == 0 && mark.inode == 0) return true;
        return write_mark(db, kPrunedJournal, Mark());
    }
    if (from_start || !mark_fits(fd.fd, st, mark)) mark = Mark();
    const Mark before = mark;
    mark.inode = static_cast<int64_t>(st.st_ino);
    const std::string text = read_range(fd.fd, mark.offset, st.st_size);
    // Each journal as the catalogue holds it: the file, and the lines read
    // (none when the file standing is not the one read: a catch-up of the
    // run journal alone leaves the others as they were).
    struct Held {
        bool known = false;
        std::unique_ptr<Fd> fd;
        int64_t lines = 0;
        bool read = false;  // the file standing is the one the catalogue read
    };
    Held held[std::size(kJournals)];
    const auto hold = [&](std::size_t which) -> bool {
        Held& h = held[which];
        if (!h.known) {
            h.known = true;
            Mark m;
            if (!read_mark(db, kJournals[which].name, &m)) return false;
            h.lines = m.lines;
            h.fd.reset(new Fd(::open((dir + "/" + kJournals[which].name).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
            struct stat hs;
            h.read = h.fd->fd >= 0 && fstat(h.fd->fd, &hs) == 0 &&
                     static_cast<int64_t>(hs.st_ino) == m.inode;
        }
        return true;
    };
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        PrunedLine record;
        if (parse_pruned_line(text.substr(start, nl - start), &record)) {
            bool ready = true;
            std::vector<std::pair<Journal, const PrunedFile*>> apply;
            for (const auto& f : record.files) {
                std::size_t which = 0;
                while (which < std::size(kJournals) && f.name != kJournals[which].name) ++which;
                if (which == std::size(kJournals) || f.lines.empty()) continue;
                if (!hold(which)) return false;
                const Held& h = held[which];
                // Of a file that is gone (compacted since, or replaced).
                if (h.fd->fd < 0 || !names_file(h.fd->fd, f.identity)) continue;
                if (!h.read || static_cast<int64_t>(f.lines.back().second) > h.lines) ready = false;
                apply.emplace_back(kJournals[which].journal, &f);
            }
            if (!ready) break;
            for (const auto& [journal, f] : apply)
                if (!catalogue_leave_out(db, journal, f->lines)) return false;
        }
        ++mark.lines;
        mark.last_start = mark.offset + static_cast<int64_t>(start);
        mark.last_hash = journal_digest(text.substr(start, nl + 1 - start));
    }
    const int64_t offset = before.offset + static_cast<int64_t>(start);
    if (offset == before.offset && mark.inode == before.inode && before.offset != 0) return true;
    mark.offset = offset;
    mark.first_hash = mark.offset > 0
                          ? journal_digest(read_range(fd.fd, 0, std::min(mark.offset, kFirstPart)))
                          : "";
    return write_mark(db, kPrunedJournal, mark);
}

}  // namespace

StoreCatalogue::StoreCatalogue(std::string store) : _store(std::move(store)) {}

StoreCatalogue::~StoreCatalogue() = default;

std::string StoreCatalogue::uri() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _uri;
}

bool StoreCatalogue::in_memory() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _in_memory;
}

std::string StoreCatalogue::index_error() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _index_error;
}

std::string StoreCatalogue::traps_error() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _traps_error;
}

std::string StoreCatalogue::runs_error() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _runs_error;
}

bool StoreCatalogue::open(std::string* error, bool catch_up) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!open_locked(error)) return false;
    if (!catch_up) return true;
    // A catalogue that cannot be brought level (a full disk) still answers
    // with what it holds.
    std::string why;
    if (!catch_up_locked(false, &why, nullptr, SIZE_MAX)) warn(why);
    return true;
}

// Makes the tables in an empty database.
static bool make_schema(SqliteDb& db, std::string* error) {
    return db.exec(std::string("BEGIN IMMEDIATE;") + kCatalogueSchema +
                       "PRAGMA user_version = " + std::to_string(kCatalogueLayout) + ";COMMIT;",
                   error);
}

// The layout of the database: its user_version, or -1 when it cannot be
// read (*code then says why).
static int layout_of(const SqliteDb& db, int* code) {
    SqliteStatement q(db, "PRAGMA user_version");
    const int rc = q.step();
    if (rc != SQLITE_ROW) {
        *code = db.code();
        return -1;
    }
    return static_cast<int>(q.integer(0));
}

bool StoreCatalogue::open_locked(std::string* error) {
    struct stat st;
    if (stat(_store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no store directory " + _store;
        return false;
    }
    const std::string path = _store + "/" + kCatalogueName;
    std::string why;
    struct stat own;
    const bool linked = lstat(path.c_str(), &own) == 0 && !S_ISREG(own.st_mode);
    if (!linked && _db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &why) &&
        sqlite3_db_readonly(_db.handle(), "main") == 0) {
        _uri = path;
        _in_memory = false;
        int code = SQLITE_OK;
        const int layout = layout_of(_db, &code);
        std::string ignored;
        if (layout < 0 && is_corrupt(code)) return remake_locked("is corrupt", error);
        if (layout > 0 && layout != kCatalogueLayout)
            return remake_locked("is of another layout", error);
        if (layout >= 0 && _db.exec(kConnectionPragmas, &why)) {
            if (layout == kCatalogueLayout) return true;
            if (make_schema(_db, &why)) return true;
            if (is_corrupt(_db.code())) return remake_locked("is corrupt", error);
        } else if (is_corrupt(_db.code())) {
            return remake_locked("is corrupt", error);
        }
    }
    // The store cannot keep a catalogue: one in memory, for this process.
    if (why.empty()) why = linked ? "not a regular file" : "read-only";
    warn("cannot keep " + path + " (" + why + "): the store is catalogued in memory");
    _uri = "file:trell-catalogue-" + std::to_string(getpid()) + "-" +
           std::to_string(++g_memory_sequence) + "?mode=memory&cache=shared";
    _in_memory = true;
    if (!_db.open(_uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)) return false;
    return make_schema(_db, error);
}

bool StoreCatalogue::remake_locked(const std::string& why, std::string* error) {
    _seen.clear();
    const std::string path = _store + "/" + kCatalogueName;
    warn(path + " " + why + ": made again from index.jsonl, traps.jsonl and runs.jsonl");
    _db.close();
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    std::string reason;
    if (_db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &reason) &&
        _db.exec(kConnectionPragmas, &reason) && make_schema(_db, &reason)) {
        _uri = path;
        _in_memory = false;
        return true;
    }
    *error = "cannot make " + path + ": " + reason;
    return false;
}

bool StoreCatalogue::catch_up(std::string* error, CatchUpResult* result) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db.is_open() && !open_locked(error)) return false;
    return catch_up_locked(false, error, result, SIZE_MAX);
}

bool StoreCatalogue::catch_up_some(std::size_t most_lines, bool unless_busy, std::string* error,
                                   CatchUpResult* result) {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    if (unless_busy) {
        if (!lock.try_lock()) {
            if (result != nullptr) *result = CatchUpResult();
            return true;
        }
    } else {
        lock.lock();
    }
    if (!_db.is_open() && !open_locked(error)) return false;
    return catch_up_locked(false, error, result, std::max<std::size_t>(most_lines, 1));
}

bool StoreCatalogue::catch_up_runs(std::string* error) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db.is_open() && !open_locked(error)) return false;
    return catch_up_locked(false, error, nullptr, SIZE_MAX, true);
}

bool StoreCatalogue::rebuild(std::string* error, CatchUpResult* result) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db.is_open() && !open_locked(error)) return false;
    _seen.clear();
    return catch_up_locked(true, error, result, SIZE_MAX);
}

// What the journals' names hold now: inode and size of each (0 for none).
static std::vector<int64_t> journal_state(const std::string& store) {
    std::vector<int64_t> out;
    const auto add = [&](const char* name) {
        struct stat st;
        const bool there = lstat((store + "/" + name).c_str(), &st) == 0;
        out.push_back(there ? static_cast<int64_t>(st.st_ino) : 0);
        out.push_back(there ? static_cast<int64_t>(st.st_size) : 0);
        out.push_back(there ? static_cast<int64_t>(st.st_mode) : 0);
    };
    for (const auto& journal : kJournals) add(journal.name);
    add(kPrunedJournal);
    return out;
}

bool StoreCatalogue::catch_up_locked(bool from_start, std::string* error, CatchUpResult* result,
                                     std::size_t most_lines, bool runs_only) {
    CatchUpResult own;
    CatchUpResult* out = result != nullptr ? result : &own;
    *out = CatchUpResult();
    // Journals as they were at this process's last catch-up: nothing to read.
    const std::vector<int64_t> state = journal_state(_store);
    if (!from_start && state == _seen) return true;
    const std::size_t first = runs_only ? std::size(kJournals) - 1 : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string ignored;
        bool reset = false;
        std::string why[std::size(kJournals)];
        std::size_t lines[std::size(kJournals)] = {};
        std::size_t budget = most_lines;
        bool short_of_end = false;
        bool done = _db.exec("BEGIN IMMEDIATE", &ignored);
        for (std::size_t i = first; done && i < std::size(kJournals); ++i)
            done = ingest_journal(_db, _store, kJournals[i], from_start, &budget, &lines[i], &reset,
                                  &short_of_end, &why[i]);
        // What prune took out of the journals (of those not read now, a
        // record waits for a catch-up that reads them).
        done = done && ingest_pruned(_db, _store, from_start || reset);
        done = done && _db.exec("COMMIT", &ignored);
        if (done) {
            out->level = !short_of_end;
            const bool all_read = std::all_of(std::begin(why), std::end(why),
                                              [](const std::string& w) { return w.empty(); });
            _seen = all_read && !short_of_end && !runs_only ? state : std::vector<int64_t>();
            if (!runs_only) {
                _index_error = why[0];
                _traps_error = why[1];
            }
            _runs_error = why[2];
            out->index_lines = lines[0];
            out->trap_lines = lines[1];
            out->run_lines = lines[2];
            out->rebuilt = reset || from_start;
            return true;
        }
        const int code = _db.code();
        const std::string message = _db.message();
        _db.exec("ROLLBACK", &ignored);
        if (attempt == 0 && is_corrupt(code) && !_in_memory) {
            if (!remake_locked("is corrupt", error)) return false;
            from_start = true;
            continue;
        }
        *error = "the catalogue " + _uri + " is behind its journals: " + message;
        return false;
    }
    return false;
}

}  // namespace trell

// The store's catalogue: an SQLite database, OUT/catalogue.sqlite, that
// holds what the store's readers ask for, indexed: its targets, its
// documents (one row a line of index.jsonl), its traps (one row a trap
// line of traps.jsonl, with the fold count its repeat lines give it and
// its bindings searchable by word) and its runs (one row a collection
// attempt of runs.jsonl, run_journal.h).  It is derived: the journals stay
// the record, written as before, and the catalogue is made from them.
// Each journal has a mark in it (the file's inode, the offset read up to,
// and digests of its first and last lines read), and
// catch_up reads each journal from its mark to its last whole line in one
// transaction; a journal whose mark no longer fits (compacted by prune,
// cut by a crash, replaced) is read again from its start.  The same
// transaction applies pruned.jsonl (pruned_journal.h) from its own mark:
// the rows of the lines its records take out go (catalogue_prune.h), so a
// catalogue made again from the files equals the one kept live.  A catalogue
// missing is made; one corrupt, or of another layout, is removed and made
// again with one warning; a store that cannot hold one (read-only) gets one
// in memory for the length of the process.
//
// Where a document's bytes are: its row names a file in the store
// ("path"); the columns "segment" and "segment_offset" are for bytes kept
// in a journal segment instead, NULL while none is.
#ifndef TRELL_STORE_CATALOGUE_STORE_CATALOGUE_H
#define TRELL_STORE_CATALOGUE_STORE_CATALOGUE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/store/catalogue/sqlite_db.h"
#include "platform/store/run_journal.h"
#include "platform/store/store_index_reader.h"
#include "platform/store/trap_log_reader.h"

namespace trell {

// The catalogue's file in the store.
constexpr char kCatalogueName[] = "catalogue.sqlite";

// Rows a page holds when the asker names no limit, and the most it may.
constexpr std::size_t kDefaultPageRows = 100;
constexpr std::size_t kMostPageRows = 10000;

// How far a catch-up went.
struct CatchUpResult {
    std::size_t index_lines = 0;  // lines of index.jsonl read
    std::size_t trap_lines = 0;   // lines of traps.jsonl read
    std::size_t run_lines = 0;    // lines of runs.jsonl read
    bool rebuilt = false;         // a journal was read again from its start
    bool level = true;            // every journal read to its last whole line
};

// The process's writer of one store's catalogue: one connection, one
// transaction for each catch-up.  Safe to share between threads (its calls
// take turns); other processes catching up at once take turns through
// SQLite's own lock.
class StoreCatalogue {
  public:
    explicit StoreCatalogue(std::string store);
    ~StoreCatalogue();
    StoreCatalogue(const StoreCatalogue&) = delete;
    StoreCatalogue& operator=(const StoreCatalogue&) = delete;

    // Opens (or makes) the catalogue and, unless told not to, catches up.
    // False with *error (one line) when the store is no directory or no
    // catalogue can be made even in memory.
    bool open(std::string* error, bool catch_up = true);

    // Reads what the journals gained since the last catch-up.  False with
    // *error when the catalogue could not be written (a full disk): it
    // then stays as it was, behind its journals, and a later catch-up
    // reads the lines again.
    bool catch_up(std::string* error, CatchUpResult* result = nullptr);

    // The same, reading at most `most_lines` lines (result->level false
    // when some were left for the next call); with `unless_busy`, returns
    // at once (true, nothing read) while another thread of the process is
    // catching up.  For answers that must not wait on a flood of lines.
    bool catch_up_some(std::size_t most_lines, bool unless_busy, std::string* error,
                       CatchUpResult* result = nullptr);

    // The same for runs.jsonl alone, the other journals left for their
    // readers: for an answer from the runs (trell status) that must not
    // wait on a flood of traps not read yet.  The records of pruned.jsonl
    // are applied as far as they name only lines read of files the
    // catalogue holds as read.
    bool catch_up_runs(std::string* error);

    // Empties the catalogue and reads every journal from its start, in one
    // transaction.
    bool rebuild(std::string* error, CatchUpResult* result = nullptr);

    // Where readers connect: the database file, or the URI of the one in
    // memory.
    std::string uri() const;
    bool in_memory() const;
    const std::string& store() const { return _store; }

    // Why index.jsonl could not be read at the last catch-up, in
    // read_store_index's words; "" when it could (a missing traps.jsonl is
    // an empty log, a missing index.jsonl is not).
    std::string index_error() const;
    std::string traps_error() const;
    std::string runs_error() const;

  private:
    bool open_locked(std::string* error);
    bool catch_up_locked(bool from_start, std::string* error, CatchUpResult* result,
                         std::size_t most_lines, bool runs_only = false);
    bool remake_locked(const std::string& why, std::string* error);

    const std::string _store;
    std::string _uri;
    bool _in_memory = false;
    mutable std::mutex _mutex;
    SqliteDb _db;
    std::string _index_error, _traps_error, _runs_error;
    // The journals' inodes, sizes and modes at the last catch-up.
    std::vector<int64_t> _seen;
};

// One trap row.
struct CatalogueTrap {
    std::size_t line = 0;  // its line in traps.jsonl, from 1
    std::string id;        // the trap's id ("" for lines written without one)
    TrapLogRecord record;  // as the line gives it ("repeats" from the line itself)
    uint64_t folded = 1;   // copies in all, from the repeat lines that name it
    int64_t offset = 0;    // where its line starts in traps.jsonl
    int64_t length = 0;    // its length without the newline
};

// A page of traps, newest first.
struct TrapQuery {
    std::string sender;    // "" for any
    std::string trap_oid;  // "" for any
    std::string words;     // FTS5 words all found in its bindings; "" for any
    std::size_t limit = kDefaultPageRows;
    std::size_t before = 0;  // only traps on lines before this one; 0 for the newest
};
struct TrapPage {
    std::vector<CatalogueTrap> traps;
    std::size_t next_before = 0;  // the cursor of the next page; 0 when there is none
};

// One run row: an attempt of a target (a line of runs.jsonl).
struct CatalogueRun {
    std::size_t line = 0;  // its line in runs.jsonl, from 1
    RunLine run;
};

// A page of one target's runs, newest first.
struct RunQuery {
    std::string target;
    std::size_t limit = kDefaultPageRows;
    std::size_t before = 0;  // only runs on lines before this one; 0 for the newest
};
struct RunPage {
    std::vector<CatalogueRun> runs;
    std::size_t next_before = 0;  // the cursor of the next page; 0 when there is none
};

// A reader of the catalogue on a connection of its own (one per thread
// at a time).  Every query is answered through an index: what it costs
// grows with what it returns, not with the store.
class CatalogueReader {
  public:
    explicit CatalogueReader(const StoreCatalogue& catalogue);
    ~CatalogueReader();
    CatalogueReader(const CatalogueReader&) = delete;
    CatalogueReader& operator=(const CatalogueReader&) = delete;

    // False with *error when the catalogue cannot be read.
    bool ok(std::string* error) const;

    // The documents of arrays (not of traps), in index order; of one
    // target when `target` is not "".
    bool array_documents(const std::string& target, std::vector<IndexEntry>* out,
                         std::string* error);
    // The array targets, each with its agent (of its newest document), in
    // the order first seen.
    bool targets(std::vector<std::pair<std::string, std::string>>* out, std::string* error);
    // Whether a line of the index names `path`.
    bool has_document(const std::string& path);
    // Whether a document of digest `sha256` and last path component `base`
    // is indexed.
    bool has_document_digest(const std::string& sha256, const std::string& base);
    // Whether a line of traps.jsonl has this SHA-256 (hex) of its text.
    bool has_trap_line_digest(const std::string& digest);

    // A page of traps (see TrapQuery).  False with *error for words FTS5
    // does not take.
    bool traps(const TrapQuery& query, TrapPage* page, std::string* error);
    // The senders and trap OIDs of the whole log, each once, sorted.
    bool trap_names(std::vector<std::string>* senders, std::vector<std::string>* trap_oids,
                    std::string* error);
    // The trap of line `line` (from 1), or of id `id` when line is 0;
    // false when there is none.
    bool trap(std::size_t line, const std::string& id, CatalogueTrap* out);
    // The lines of index.jsonl that are not index lines: how many, and
    // the numbers of the first `shown` of them.
    bool skipped_index_lines(std::size_t shown, std::vector<std::size_t>* first,
                             std::size_t* count);
    // The newest run of each target the state holds (not forgotten), by
    // target.
    bool latest_runs(std::vector<CatalogueRun>* out, std::string* error);
    // A page of one target's runs (see RunQuery): its failure history.
    bool runs(const RunQuery& query, RunPage* page, std::string* error);

    // Rows counted: documents, traps, targets.
    bool counts(std::size_t* documents, std::size_t* traps, std::size_t* targets);

    // The rows the queries of this reader visited so far (SQLite's
    // virtual-machine steps): a measure of work that grows with the rows
    // touched.
    int64_t steps() const { return _steps; }

  private:
    SqliteDb _db;
    std::string _error;
    const StoreCatalogue& _catalogue;
    int64_t _steps = 0;
};

// The documents of arrays of the store `store` (of the target `target`
// only when it is not ""), in index order, from its catalogue brought
// level with the journals first; the index's lines that are not index
// lines are warned about in one log record, as read_store_index warns.
// False with *error in read_store_index's words (a missing index.jsonl,
// one that is a link).
bool catalogued_array_documents(const std::string& store, const std::string& target,
                                std::vector<IndexEntry>* out, std::string* error);

// The trap of the trap log `log` (a store's traps.jsonl) at line `line`
// (from 1), or of id `id` when line is 0, found through the store's
// catalogue: its line's text as written (without the newline) in *text,
// its number in *number and its copies in all in *folded.  False when the
// catalogue has no such trap or `log` is no store's trap log (the caller
// then reads the log itself).
bool catalogued_trap_line(const std::string& log, std::size_t line, const std::string& id,
                          std::string* text, std::size_t* number, uint64_t* folded);

}  // namespace trell

#endif

// The rows of the catalogue (catalogue_schema.h) made from the lines of
// a journal, in the transaction of a catch-up.
#ifndef TRELL_STORE_CATALOGUE_CATALOGUE_INGEST_H
#define TRELL_STORE_CATALOGUE_CATALOGUE_INGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/store/catalogue/sqlite_db.h"

namespace trell {

// The journals the catalogue is made from.
enum class Journal {
    Index,  // index.jsonl
    Traps,  // traps.jsonl
    Runs,   // runs.jsonl
};

// Removes every row made from the journal `journal`, for a journal read
// again from its start.
bool catalogue_forget(SqliteDb& db, Journal journal);

// Adds the lines of one journal: index.jsonl's (a document and its target
// for each index line), traps.jsonl's (a trap for each trap line, a fold
// count for each repeat line, and the digest of every line) or
// runs.jsonl's (a run for each attempt's line, and the newest of each
// target).  A line that is none of these is counted (index.jsonl's) or
// left out.
class CatalogueIngest {
  public:
    CatalogueIngest(SqliteDb& db, Journal journal);
    ~CatalogueIngest();
    CatalogueIngest(const CatalogueIngest&) = delete;
    CatalogueIngest& operator=(const CatalogueIngest&) = delete;

    bool ok() const;
    // The line `text` (without its '\n'), number `line` from 1, starting
    // at byte `offset` of its journal.  False on an SQLite error.  The
    // statements are prepared once and reused for every line.
    bool add(std::string_view text, std::size_t line, int64_t offset);
    // Writes what add kept back (the counts of senders and trap OIDs).
    bool finish();

  private:
    struct Statements;
    bool add_document(const std::string& text, std::size_t line, int64_t offset);
    bool add_trap_line(std::string_view text, std::size_t line, int64_t offset);
    bool add_run_line(const std::string& text, std::size_t line, int64_t offset);

    const Journal _journal;
    std::unique_ptr<Statements> _s;
};

}  // namespace trell

#endif

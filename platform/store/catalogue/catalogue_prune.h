// What the records of pruned.jsonl (pruned_journal.h) do to the catalogue:
// the rows of the lines they name go, with what was counted of them.
#ifndef TRELL_STORE_CATALOGUE_CATALOGUE_PRUNE_H
#define TRELL_STORE_CATALOGUE_CATALOGUE_PRUNE_H

#include <vector>

#include "platform/store/catalogue/catalogue_ingest.h"
#include "platform/store/catalogue/sqlite_db.h"
#include "platform/store/pruned_journal.h"

namespace trell {

// Takes the lines `ranges` of index.jsonl (their documents, and the counts
// and ends of their targets), of traps.jsonl (their traps, words, repeat
// lines and the counts of their senders and trap OIDs) or of runs.jsonl
// (their runs; a target's newest run is never among them, so its row in
// run_targets stands) out of the catalogue of `journal`, in the
// transaction under way.  The digests
// of trap lines stay (consume's check for a line it already took) until
// the file is compacted.  Lines without a row are passed over, so doing
// it twice does what doing it once does.  False on an SQLite error.
bool catalogue_leave_out(SqliteDb& db, Journal journal, const std::vector<LineRange>& ranges);

}  // namespace trell

#endif

// Retiring old documents from a store: the documents collected before a
// cutoff, their index lines, the trap log's lines and the run journal's
// lines, except the newest documents and the newest run of each target.  What goes is decided on
// the catalogue and recorded in pruned.jsonl (pruned_journal.h), synced, before anything else: then
// the catalogue takes the lines out in one transaction, and only then are the documents and journal
// segments removed, so the catalogue never names a missing file.  index.jsonl, traps.jsonl and
// runs.jsonl are not rewritten but compacted, once half of a file's lines or more are
// taken out (or when asked).  A run a crash stopped is finished by the
// next: its record is applied when the catalogue next catches up, and its
// documents removed by the next prune.
#ifndef TRELL_STORE_STORE_PRUNE_H
#define TRELL_STORE_STORE_PRUNE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace trell {

struct PrunePolicy {
    // Documents, trap log lines and run lines from before it may go.
    std::chrono::system_clock::time_point cutoff;
    // The newest this many documents of each target (kind, name or agent,
    // and tag) stay whatever their age; 0 counts as 1.
    unsigned keep_last = 1;
    bool dry_run = false;  // count only; nothing is changed
    // Compact index.jsonl, traps.jsonl and runs.jsonl of any line taken out, not only
    // once half of a file's are.
    bool compact = false;
};

struct PruneResult {
    std::size_t documents = 0;           // documents removed (or to be, in a dry run)
    std::size_t unindexed = 0;           // of those, documents no index line named
    std::size_t index_lines = 0;         // index lines left out
    std::size_t trap_lines = 0;          // trap log lines left out
    std::size_t run_lines = 0;           // run journal lines left out
    std::size_t kept = 0;                // documents the index names after the run
    std::size_t kept_old = 0;            // of those, older than the cutoff (latest or newest K)
    std::size_t left = 0;                // old entries not removed: links, or not trell's names
    std::size_t journal_segments = 0;    // trap journal segments removed, nothing of them needed
    std::vector<std::string> compacted;  // the journals rewritten without their pruned lines
    std::vector<std::string> failures;   // one line each; nothing of the run was undone
};

// The time in the name of a document as the store names them,
// <stem>-YYYYMMDDTHHMMSS.mmmZ-<pid>-<sequence>.xml (the stem made of
// A-Za-z0-9._- and not hidden), with the stem; false for another name.
bool document_name_time(const std::string& name, std::chrono::system_clock::time_point* t,
                        std::string* stem);

// Prunes the store DIR by `policy`.  A document goes when it was collected
// before the cutoff, is not among the newest keep_last of its target, and
// no link under DIR/latest/ names it; documents no index line names go
// when their name says so and they are not the newest of their name's
// stem.  Only regular files with a document's name are removed, through
// the directory's descriptor; the rest are left and counted.  Temporary
// files of writers that are gone (a rewrite cut short) are removed first.
// When the record cannot be written or the catalogue cannot take the
// lines out (a full disk), no document is removed.  Runs take turns (a
// lock on DIR).  True when nothing failed; else each failure is a line of
// result->failures.
bool prune_store(const std::string& dir, const PrunePolicy& policy, PruneResult* result);

}  // namespace trell

#endif

// What a prune takes out, decided on the catalogue (store_catalogue.h)
// with indexed queries: the index lines older than the cutoff that are not
// among the newest of their target nor named by a latest link, the
// documents only those lines name, the trap lines older than the
// cutoff but those of a document that stays, and the run lines older than
// the cutoff but the newest run of each target (what status answers from).
#ifndef TRELL_STORE_CATALOGUE_PRUNE_CHOICE_H
#define TRELL_STORE_CATALOGUE_PRUNE_CHOICE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/pruned_journal.h"

namespace trell {

struct PruneAsk {
    std::chrono::system_clock::time_point cutoff;  // what is older may go
    unsigned keep_last = 1;                        // 0 counts as 1
    std::set<std::string> latest;                  // documents a latest link names
};

struct PruneChoice {
    std::vector<std::size_t> index_lines;  // of index.jsonl, ascending
    std::vector<std::size_t> trap_lines;   // of traps.jsonl (traps and their repeat lines)
    std::size_t traps = 0;                 // of trap_lines, those of traps
    std::set<std::string> doomed;          // documents only lines taken out name
    std::set<std::string> kept_old;        // documents kept though older than the cutoff
    std::size_t kept = 0;                  // documents named by lines that stay
    std::vector<std::size_t> run_lines;    // of runs.jsonl, ascending
    // The journals as the catalogue read them: the file and its lines.
    JournalIdentity index_id, traps_id, runs_id;
    int64_t index_total = 0, traps_total = 0, runs_total = 0;
};

// Decides on the catalogue `catalogue` (brought level by the caller) what
// `ask` takes out.  A document of a line whose collected_at is not of the
// store's form has the time its name gives, else no known age (it stays).
// A repeat line goes with its trap, or when no trap of its id stays.  A
// run line whose time is not of the store's form stays, and so do the
// lines of forgotten targets (the catalogue holds no row of them).
// False with *error when the catalogue cannot be read.
bool choose_pruned(const StoreCatalogue& catalogue, const PruneAsk& ask, PruneChoice* out,
                   std::string* error);

}  // namespace trell

#endif

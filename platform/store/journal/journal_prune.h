// Pruning the trap journal (trap_journal.h): a segment goes once nothing
// of it is needed any more.  Internal to the store.
#ifndef TRELL_STORE_JOURNAL_JOURNAL_PRUNE_H
#define TRELL_STORE_JOURNAL_JOURNAL_PRUNE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace trell {

// Removes each segment of the store DIR's journal whose hour ended before
// `before`, that no live writer holds, and every document of which either
// no line of the index names any more (`indexed` says whether a line that
// stays names a document) or stands whole as a file; then its hour's journal directory once
// no segment is left in it.  With `dry_run` only counts.  Returns the
// segments removed (or to be); each failure becomes a line of *failures.
std::size_t prune_journal(const std::string& dir, std::chrono::system_clock::time_point before,
                          const std::function<bool(const std::string&)>& indexed, bool dry_run,
                          std::vector<std::string>* failures);

}  // namespace trell

#endif

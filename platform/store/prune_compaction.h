// Compacting index.jsonl, traps.jsonl or runs.jsonl: the file rewritten without the
// lines pruned.jsonl (pruned_journal.h) takes out of it, then that file's
// part of pruned.jsonl dropped.  Internal to prune (store_prune.h).
#ifndef TRELL_STORE_PRUNE_COMPACTION_H
#define TRELL_STORE_PRUNE_COMPACTION_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/store/pruned_journal.h"

namespace trell {

// A part of a run's record: the run and the file's name.
using RecordPart = std::pair<std::string, std::string>;

// The parts of `records` about the file `name` of the store `dir` as it
// stands (into *parts; those about a file no longer there into *stale),
// and the lines they take out of it, counted.
std::size_t pruned_lines_of(const std::string& dir, const std::vector<PrunedLine>& records,
                            const std::string& name, std::vector<RecordPart>* parts,
                            std::vector<RecordPart>* stale);

// Rewrites the file `name` of the store `dir` (open as `dir_fd`) without
// the lines the parts `parts` of `records` take out of it, under its
// appenders' lock (jsonl_rewrite.h), when it still is the file they name;
// *lines_left_out counts them.  False with *error when it cannot (the
// file then stands as it was).
bool compact_journal(int dir_fd, const std::string& dir, const char* name,
                     const std::vector<PrunedLine>& records, const std::vector<RecordPart>& parts,
                     std::size_t* lines_left_out, std::string* error);

// `records` without the parts `done` (of files compacted): a run's record
// with no file left goes once its documents are removed, and with it the
// word that they are.
std::vector<PrunedLine> without_compacted(const std::vector<PrunedLine>& records,
                                          const std::vector<RecordPart>& done);

}  // namespace trell

#endif

// The trap journal's start: the checkpoint a clean stop leaves (which
// segments, to what size, have everything of theirs written to the trap
// log, the index and the document files, and how long those files were
// then), and the mending of what a crash cut short.  Internal to the store.
#ifndef TRELL_STORE_JOURNAL_JOURNAL_RECOVERY_H
#define TRELL_STORE_JOURNAL_JOURNAL_RECOVERY_H

#include <string>

#include "platform/store/journal/trap_journal.h"

namespace trell {

// The checkpoint's name in the journal directory of the newest hour.
constexpr char kJournalCheckpoint[] = "checkpoint";

// Writes the checkpoint of the store DIR: every segment no other process
// holds, at its size now, and the trap log's and the index's identity and
// size now; in the journal directory of the newest segment's hour, the
// older hours' checkpoints removed.  The caller has everything before
// synced.  False when it cannot be written (the next start then reads
// more).
bool write_checkpoint(const std::string& dir);

// Flushes the filesystem of the store DIR (the document files written
// from the journal without a flush of their own); false when it cannot.
bool flush_filesystem(const std::string& dir);

// Cuts each segment's torn tail, then writes again from the records after
// the checkpoint every trap-log line, index line and (with `write_files`)
// document file missing or short, and syncs them; then a new checkpoint.
void recover_journal(const std::string& dir, bool write_files, JournalRecovery* recovery);

}  // namespace trell

#endif

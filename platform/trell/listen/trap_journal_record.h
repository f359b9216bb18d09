// The record of a trap through the trap journal (platform/store/
// trap_journal.h): its line and documents made durable together, then
// written to the trap log, the index and the document files, and
// reported stored.
#ifndef TRELL_LISTEN_TRAP_JOURNAL_RECORD_H
#define TRELL_LISTEN_TRAP_JOURNAL_RECORD_H

#include <string>
#include <vector>

#include "platform/store/journal/journal_record.h"
#include "platform/store/journal/trap_journal.h"
#include "platform/store/store_index.h"
#include "platform/store/trap_log.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/listen/document_writers.h"
#include "platform/trell/listen/listen_stream.h"
#include "platform/trell/listen/trap_receiver.h"
#include "platform/trell/publish/outputs.h"

namespace trell {

// A trap on its way through the journal, with what its record needs once
// the journal holds it.
struct JournaledTrap {
    JournalEntry entry;
    std::vector<trellcollect::Outcome> committed;
    CallContext context;
    std::string id;
    bool begun = false;  // counted by the stream, under `token`
    unsigned token = 0;
};

// The trap journaled for `result`: its line under a new id, its documents
// (held) with their index lines.
JournaledTrap journaled_trap(TrapLog* log, const TrapLogEntry& entry, const CallContext& context,
                             const TrapResult& result);

// The record of a group of traps once the journal is done with it
// (`why`: "" when it holds them): the document files (with --trap-files)
// written by `files` without a flush of their own, then the trap-log lines of all
// of them with one write, then their index lines with one more, their
// documents' paths on standard output with one more, and each document
// reported stored (its metrics, then its other outputs:
// Outputs::deliver_indexed) and each line's message.  (*whys)[i] is ""
// when (*traps)[i] is recorded, else why not: nothing of that trap is
// kept then (trap-log lines that cannot be written take their traps back
// from the journal, as no document stands without its trap's line).
// `in_trap` is set while the documents go to the sinks (the sink of
// documents committed outside a trap leaves them alone).
void settle_journaled(const std::string& why, const std::vector<JournaledTrap*>& traps,
                      TrapJournal* journal, DocumentWriters* files, TrapLog* log, Outputs* outputs,
                      ListenStream* stream, bool* in_trap, std::vector<std::string>* whys);

}  // namespace trell

#endif

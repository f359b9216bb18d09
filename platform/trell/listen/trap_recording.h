// A trap in trell listen, from the module's call to its record: the
// handler that hands it to the module inside a store scope, and what
// becomes of it then (the receiver's TrapOutcomes): its trap-log line, its
// documents' outputs, the line's message.
#ifndef TRELL_LISTEN_TRAP_RECORDING_H
#define TRELL_LISTEN_TRAP_RECORDING_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/store/journal/trap_journal.h"
#include "platform/store/trap_log.h"
#include "platform/trell/listen/document_writers.h"
#include "platform/trell/listen/listen_stream.h"
#include "platform/trell/listen/trap_receiver.h"
#include "platform/trell/module_loader.h"
#include "platform/trell/publish/outputs.h"

namespace trell {

// Hands each trap to `module` on the worker's thread, its documents
// committed to the store's shards "traps" with the sender as their agent;
// the documents it gave are the result's, their outputs left to the
// trap's record.  With a stream (*stream set before the receiver runs),
// the trap counts there from the hand-off to its record.
TrapHandler trap_handler(const Module& module, const std::unique_ptr<ListenStream>* stream);

// True on a worker's thread while the module has a trap (trap_handler):
// the documents committed then wait for the trap's record.
bool in_trap_call();

// What becomes of each trap accepted: its line and its documents made
// durable together in the trap journal (before an inform is
// acknowledged), then its document files, trap-log line and index lines
// written from that (trap_journal_record.h), its documents' other outputs
// (printed path, with --publish message) and the line's message; a trap
// whose line cannot be written keeps no document.  Repeat counts of
// folded copies go to the trap log and the stream as before.  The log,
// the journal, the outputs and the stream must outlive it.
// Each trap goes to the journal with what its record needs; the journal's
// completing thread settles each group written in one go (one trap-log
// write, one index write for all of its traps), then tells each trap's
// `recorded`, which acknowledges an inform.
class TrapRecording : public TrapOutcomes, private JournalSettler {
  public:
    TrapRecording(TrapLog* log, TrapJournal* journal, Outputs* outputs,
                  const std::unique_ptr<ListenStream>* stream);

    void record(const trellproto::DecodedTrap& trap, const Datagram& datagram,
                const TrapResult& result, Recorded recorded) override;
    void drain() override;
    std::string folded(const std::string& id, uint64_t repeats) override;

  private:
    void settle(const std::string& why,
                std::vector<std::unique_ptr<JournalTicket>>* tickets) override;

    TrapLog* const _log;
    TrapJournal* const _journal;
    DocumentWriters _files;  // a group's document files, side by side
    Outputs* const _outputs;
    const std::unique_ptr<ListenStream>* const _stream;
};

}  // namespace trell

#endif

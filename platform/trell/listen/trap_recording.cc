#include "platform/trell/listen/trap_recording.h"

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "platform/store/store_index.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/listen/listen_metrics.h"
#include "platform/trell/listen/trap_journal_record.h"
#include "platform/trellproto/notification.h"

namespace trell {

namespace {

// The sender of a record as text: "10.0.0.1", "::1".
std::string source_text(const TrapRecord& r) {
    sockaddr_storage a{};
    if (r.SourceIP.length == 4) {
        a.ss_family = AF_INET;
        std::memcpy(&reinterpret_cast<sockaddr_in&>(a).sin_addr, r.SourceIP.stream, 4);
    } else if (r.SourceIP.length == 16) {
        a.ss_family = AF_INET6;
        std::memcpy(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr, r.SourceIP.stream, 16);
    }
    return trellproto::address_text(a);
}

// The trap this worker thread handles, from the module's call to its
// record.
struct TrapUnderWay {
    bool in_trap = false;  // documents committed now are the trap's
    bool begun = false;    // counted by the stream (ListenStream::begin)
    unsigned token = 0;
    std::chrono::steady_clock::time_point start;
};
thread_local TrapUnderWay t_trap;

// Threads that write a group's document files beside the journal's
// completing thread.
constexpr std::size_t kFileHelpers = 7;

}  // namespace

bool in_trap_call() {
    return t_trap.in_trap;
}

TrapHandler trap_handler(const Module& module, const std::unique_ptr<ListenStream>* stream) {
    return [&module, stream](const TrapRecord* r) {
        // Its documents are held until the trap's record makes them
        // durable with its line in the journal (TrapRecording::record).
        trellcollect::set_held(true);
        trellcollect::Scope scope;
        const HandOff handed;  // the commit latency counts from here
        t_trap.begun = *stream != nullptr;
        if (t_trap.begun) t_trap.token = (*stream)->begin();
        t_trap.start = std::chrono::steady_clock::now();
        const CallContext context{source_text(*r), "", t_trap.start, &scope, "trap"};
        set_call_context(&context);
        // Trap documents come by the thousand a second: spread over shards.
        trellcollect::set_shard("traps");
        t_trap.in_trap = true;
        TrapResult result;
        result.kept = module.SnmpTrap(r);
        t_trap.in_trap = false;
        trellcollect::set_shard("");
        trellcollect::set_held(false);
        set_call_context(nullptr);
        for (auto& outcome : scope.outcomes()) {
            if (!outcome.committed) continue;
            if (result.documents++ == 0)
                result.document = trellcollect::relative_path(outcome.path);
            result.committed.push_back(std::move(outcome));
        }
        return result;
    };
}

TrapRecording::TrapRecording(TrapLog* log, TrapJournal* journal, Outputs* outputs,
                             const std::unique_ptr<ListenStream>* stream)
    : _log(log),
      _journal(journal),
      _files(journal->writes_files() ? kFileHelpers : 0),
      _outputs(outputs),
      _stream(stream) {}

namespace {

// A trap on its way through the journal, with whom to tell once recorded.
struct RecordTicket : JournalTicket {
    JournaledTrap trap;
    TrapOutcomes::Recorded recorded;
};

}  // namespace

void TrapRecording::record(const trellproto::DecodedTrap& trap, const Datagram& d,
                           const TrapResult& result, Recorded recorded) {
    TrapLogEntry entry = trap_log_entry(trap, d.source, d.time);
    entry.document = result.document;
    entry.kept = result.kept;
    const CallContext context{source_text(*trap.record()), "", t_trap.start, nullptr, "trap"};
    auto ticket = std::make_unique<RecordTicket>();
    ticket->trap = journaled_trap(_log, entry, context, result);
    ticket->trap.begun = t_trap.begun;
    ticket->trap.token = t_trap.token;
    t_trap.begun = false;
    ticket->recorded = std::move(recorded);
    // An inform is acknowledged, and a trap counted as logged, only once
    // the journal holds it (and, with --publish, nothing of it is
    // published before): its group, with every other trap submitted
    // while the one before was flushed, is settled at once after its
    // flush, and the worker goes on meanwhile.
    const JournalEntry& journaled = ticket->trap.entry;
    _journal->submit(journaled, std::move(ticket), this);
}

void TrapRecording::settle(const std::string& why,
                           std::vector<std::unique_ptr<JournalTicket>>* tickets) {
    std::vector<JournaledTrap*> traps;
    traps.reserve(tickets->size());
    for (auto& ticket : *tickets) traps.push_back(&static_cast<RecordTicket&>(*ticket).trap);
    std::vector<std::string> whys;
    // On this completing thread: the documents go to the sinks as a
    // trap's (in_trap_call).
    settle_journaled(why, traps, _journal, &_files, _log, _outputs, _stream->get(), &t_trap.in_trap,
                     &whys);
    for (std::size_t i = 0; i < tickets->size(); ++i) {
        auto& ticket = static_cast<RecordTicket&>(*(*tickets)[i]);
        ticket.recorded(whys[i].empty() ? whys[i] : "trell listen: a trap not logged: " + whys[i],
                        ticket.trap.id);
    }
}

void TrapRecording::drain() {
    _journal->drain();
}

std::string TrapRecording::folded(const std::string& id, uint64_t repeats) {
    const unsigned token = *_stream != nullptr ? (*_stream)->begin() : 0;
    std::string line;
    const JsonlResult written = _log->append_repeats(id, repeats, &line);
    const bool queued = !written.ok() || _outputs->publish_line(line);
    if (*_stream != nullptr) (*_stream)->end(token, queued);
    if (!written.ok()) return "trell listen: a repeat count not logged: " + written.warning;
    return std::string();
}

}  // namespace trell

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
    : _log(log), _journal(journal), _outputs(outputs), _stream(stream) {}

std::string TrapRecording::record(const trellproto::DecodedTrap& trap, const Datagram& d,
                                  const TrapResult& result, std::string* id) {
    TrapLogEntry entry = trap_log_entry(trap, d.source, d.time);
    entry.document = result.document;
    entry.kept = result.kept;
    const CallContext context{source_text(*trap.record()), "", t_trap.start, nullptr, "trap"};
    JournaledTrap t = journaled_trap(_log, entry, context, result);
    t.begun = t_trap.begun;
    t.token = t_trap.token;
    t_trap.begun = false;
    *id = t.id;
    // An inform is acknowledged, and a trap counted as logged, only once
    // the journal holds it (and, with --publish, nothing of it is
    // published before): the worker waits for the group that takes its
    // trap with every other waiting at that moment.
    const std::string why = settle_journaled(_journal->commit(t.entry), &t, _journal, _log,
                                             _outputs, _stream->get(), &t_trap.in_trap);
    return why.empty() ? why : "trell listen: a trap not logged: " + why;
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

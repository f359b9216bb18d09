#include "platform/trell/listen/trap_recording.h"

#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "host/log.h"
#include "platform/store/store_index.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/listen/listen_metrics.h"
#include "platform/trelllog/trelllog.h"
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

TrapRecording::TrapRecording(TrapLog* log, Outputs* outputs,
                             const std::unique_ptr<ListenStream>* stream)
    : _log(log), _outputs(outputs), _stream(stream) {}

std::string TrapRecording::record(const trellproto::DecodedTrap& trap, const Datagram& d,
                                  const TrapResult& result, std::string* id) {
    TrapLogEntry entry = trap_log_entry(trap, d.source, d.time);
    entry.document = result.document;
    entry.kept = result.kept;
    // On disk before an inform is acknowledged (and, with --publish,
    // before anything of the trap is published); for a trap, written,
    // and on disk with the flush that follows.
    std::string line;
    const JsonlResult written = _log->append(
        entry, id, trap.is_inform() ? JsonlFile::Wait::Synced : JsonlFile::Wait::Written, &line);
    bool queued = true;
    if (written.ok()) {
        if (!written.warning.empty()) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                       written.warning.c_str());
        }
        const CallContext context{source_text(*trap.record()), "", t_trap.start, nullptr, "trap"};
        set_call_context(&context);
        for (trellcollect::Outcome outcome : result.committed)
            queued = _outputs->deliver(&outcome) && queued;
        set_call_context(nullptr);
        queued = _outputs->publish_line(line) && queued;
    } else {
        // No document stands without its trap's line.
        for (const auto& outcome : result.committed) ::unlink(outcome.path.c_str());
    }
    if (t_trap.begun) (*_stream)->end(t_trap.token, queued);
    t_trap.begun = false;
    if (!written.ok()) {
        return "trell listen: a trap not logged: " + written.warning +
               (result.committed.empty() ? "" : "; its document removed");
    }
    return std::string();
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

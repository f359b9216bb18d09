/*
 * Gathers the listener's figures and renders them as Prometheus text for each HTTP request. The
 * receiver's hooks push whole count snapshots and malformed reasons in; a request copies the
 * latest snapshot and adds what it reads live. Commit latency takes another path: a HandOff marks
 * the start on a thread, and a store sink called on that same thread at the commit observes the
 * time since. ListenMetricsServer owns both the figures and the HTTP server, and ends the server
 * first.
 */
#include "platform/trell/listen/listen_metrics.h"

#include <chrono>

#include "platform/store/trellcollect.h"
#include "platform/trell/listen/process_metrics.h"
#include "platform/trell/publish/nats_publisher.h"

namespace trell {

namespace {

using Clock = std::chrono::steady_clock;

// Labels of the malformed counts, with the start of the decoder's reason
// each stands for; the last one takes the rest.
struct Reason {
    const char* label;
    const char* starts;
};
constexpr Reason kReasons[] = {
    {"not_snmp", "not an SNMP v1 or v2c message"},
    {"version", "SNMP version "},
    {"pdu", "malformed PDU"},
    {"not_a_trap", "not a trap"},  // also "not a trap or inform"
    {"no_trap_oid", "no sysUpTime.0 and snmpTrapOID.0"},
    {"binding", "malformed binding"},
    {"v3", "malformed SNMPv3 message"},
    {"other", ""},
};
constexpr std::size_t kReasonCount = sizeof kReasons / sizeof kReasons[0];

// Tests prefixes only, in table order, and the first match wins: "not a trap or inform" fails rows
// 0 to 2 and gives 3. The loop stops short of the last row, which is the answer when nothing
// matched.
std::size_t reason_index(const std::string& why) {
    for (std::size_t i = 0; i + 1 < kReasonCount; ++i) {
        if (why.rfind(kReasons[i].starts, 0) == 0) return i;
    }
    return kReasonCount - 1;
}

// From a document's hand-off to its commit: under a millisecond for a
// small document on a quiet disk, seconds when the disk is slow or full.
const std::vector<double> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The hand-off of the trap this thread is handling, if any.
thread_local bool t_handing = false;
// Means something only while t_handing is set. Being per thread, it lets workers time their traps
// side by side without a lock.
thread_local Clock::time_point t_handed;

}  // namespace

// Uses the same match as the tallies, so a label given here agrees with the one in the metrics.
const char* malformed_reason(const std::string& why) {
    return kReasons[reason_index(why)].label;
}

// One mark per thread: a second HandOff alive on the same thread would overwrite the start, and
// the first destroyed clears it for both.
HandOff::HandOff() {
    t_handed = Clock::now();
    t_handing = true;
}

// Counts time already spent before this thread took the trap up: with `since` 2 s ago and a commit
// 10 ms from now, 2.01 s is observed, under the 2.5 bound.
HandOff::HandOff(Clock::time_point since) {
    t_handed = since;
    t_handing = true;
}

HandOff::~HandOff() {
    t_handing = false;
}

ListenMetrics::ListenMetrics(std::size_t queue_capacity)
    : _queue_capacity(queue_capacity),
      _latency(std::make_shared<metrics::Histogram>(kLatencyBounds)) {
    // reason_index picks the slot in _malformed, so a row added to kReasons alone stops the build
    // here.
    static_assert(kReasonCount == kReasonSlots, "one count per malformed reason");
    // Sinks are called on the committing thread once the document stands
    // under its final name: the end of the latency.
    _sink = trellcollect::make_sink([latency = _latency](const trellcollect::Outcome&) {
        // A commit outside a hand-off has no start to measure from and is left out. The sink holds
        // its own share of the histogram, so it does not depend on this object for it.
        if (t_handing) {
            latency->observe(std::chrono::duration<double>(Clock::now() - t_handed).count());
        }
        return std::string();
    });
    trellcollect::add_sink(_sink);
}

ListenMetrics::~ListenMetrics() {
    trellcollect::remove_sink(_sink);
}

// Both hooks keep a bare `this` and replace what was set before, so this object must outlive the
// receiver's last call to them.
void ListenMetrics::watch(ReceiverHooks* hooks) {
    hooks->live = [this](const ReceiverCounts& c) { take(c); };
    hooks->malformed = [this](const std::string& why) { note_malformed(why); };
}

// Copied whole under the lock, so a request never sees a half-written snapshot.
void ListenMetrics::take(const ReceiverCounts& counts) {
    std::lock_guard<std::mutex> lock(_mutex);
    _counts = counts;
}

// Needs no lock, as each slot is atomic; these tallies can therefore run slightly ahead of the
// snapshot in _counts.
void ListenMetrics::note_malformed(const std::string& why) {
    ++_malformed[reason_index(why)];
}

std::string ListenMetrics::text() const {
    ReceiverCounts c;
    {
        // Held for the copy only: formatting a page does not keep the receiver waiting in take.
        std::lock_guard<std::mutex> lock(_mutex);
        c = _counts;
    }
    auto n = [](uint64_t v) { return static_cast<double>(v); };
    metrics::Exposition e;
    e.counter("trell_listen_traps_received_total", "Datagrams read from the trap sockets.", {},
              n(c.received));
    e.counter("trell_listen_traps_handed_total", "Traps handed to the module.", {}, n(c.handed));
    // Read from the store now, not from the snapshot, so it may be a moment newer than the counts
    // around it.
    e.counter("trell_listen_documents_committed_total",
              "Documents the module committed to the store.", {},
              n(trellcollect::counts().committed));
    e.counter("trell_listen_traps_unknown_total",
              "Traps kept by the module without a document: it has no entry for them.", {},
              n(c.unknown));
    e.counter("trell_listen_traps_refused_total", "Traps handed to the module that it refused.", {},
              n(c.refused));
    e.counter("trell_listen_traps_rejected_total", "Traps not acted on, by reason.",
              {{"reason", "community"}}, n(c.community_rejected()));
    // Further series of the same metric, told apart by the reason label; name and help text must
    // match the community series above.
    for (std::size_t i = 0; i < c.usm_rejected.size(); ++i) {
        e.counter(
            "trell_listen_traps_rejected_total", "Traps not acted on, by reason.",
            {{"reason", trellproto::usm_rejection_label(static_cast<trellproto::UsmRejection>(i))}},
            n(c.usm_rejected[i]));
    }
    e.counter("trell_listen_engine_discoveries_total",
              "SNMPv3 engine ID discoveries answered with the receiver's engine ID.", {},
              n(c.discoveries));
    // Reasons with a count of 0 are written too, so each series exists from the first scrape and
    // its first increase shows.
    for (std::size_t i = 0; i < kReasonCount; ++i) {
        e.counter("trell_listen_datagrams_malformed_total",
                  "Datagrams that are no SNMP v1 or v2c trap or inform, by reason.",
                  {{"reason", kReasons[i].label}}, n(_malformed[i].load()));
    }
    const char* dropped_help =
        "Datagrams dropped: the queue to the module was full, or the kernel's socket buffer.";
    e.counter("trell_listen_datagrams_dropped_total", dropped_help, {{"reason", "queue"}},
              n(c.queue_dropped));
    e.counter("trell_listen_datagrams_dropped_total", dropped_help, {{"reason", "kernel"}},
              n(c.kernel_dropped));
    e.counter("trell_listen_informs_acknowledged_total",
              "Informs kept by the module and acknowledged.", {}, n(c.informs));
    e.counter("trell_listen_informs_unacknowledged_total",
              "Informs the module refused, left unacknowledged so that the sender retries.", {},
              n(c.unacknowledged));
    e.histogram("trell_listen_commit_latency_seconds",
                "Seconds from a trap's hand-off to the module to the commit of its document.", {},
                _latency->values());
    // As old as the snapshot: the depth at the receiver's last live call, not at this request.
    e.gauge("trell_listen_queue_depth", "Datagrams waiting for a worker.", {}, n(c.queued));
    e.gauge("trell_listen_queue_capacity", "Datagrams the queue holds at most.", {},
            n(_queue_capacity));
    // --publish: the outbox and what the broker took.
    if (const Publisher* p = _publisher.load()) {
        // The pointer is null until a publisher is watched, which run_listen does after the server
        // is up; earlier scrapes lack these series. One copy of the counters serves all of them.
        // run_listen drops the metrics server before it stops the publisher.
        const Publisher::Counters pc = p->counters();
        e.counter("trell_listen_publish_published_total",
                  "Messages (documents and trap-log lines) the stream acknowledged.", {},
                  n(pc.published));
        e.gauge("trell_listen_publish_pending",
                "Messages in the outbox the stream has not acknowledged yet.", {}, n(pc.pending));
        e.counter("trell_listen_publish_failures_total",
                  "Sends the stream did not acknowledge; each is sent again.", {}, n(pc.failures));
        e.counter("trell_listen_publish_not_queued_total",
                  "Messages the outbox could not take: not published until the next start.", {},
                  n(pc.not_queued));
        e.gauge("trell_listen_publish_connected", "1 while connected to a NATS server, else 0.", {},
                pc.connected ? 1 : 0);
    }
    metrics::add_process_metrics(&e);
    return e.text();
}

std::unique_ptr<ListenMetricsServer> ListenMetricsServer::start(const std::string& address,
                                                                std::size_t queue_capacity,
                                                                std::string* why) {
    metrics::HttpAddress where;
    // A bad address ends here, before ListenMetrics adds a sink to the store.
    if (!metrics::parse_http_address(address, &where, why)) return nullptr;
    std::unique_ptr<ListenMetricsServer> out(new ListenMetricsServer());
    // Made before the server, whose callback holds a bare pointer to it and may run as soon as the
    // server listens.
    out->_metrics = std::make_unique<ListenMetrics>(queue_capacity);
    out->_server = metrics::MetricsServer::start(
        where, [m = out->_metrics.get()] { return m->text(); }, why);
    // Dropping `out` here also destroys the ListenMetrics, which takes its sink away again.
    if (out->_server == nullptr) return nullptr;
    return out;
}

// Resetting by hand fixes the order whatever the order of the members; the figures and their sink
// go afterwards.
ListenMetricsServer::~ListenMetricsServer() {
    _server.reset();  // no request reads the metrics after this
}

}  // namespace trell

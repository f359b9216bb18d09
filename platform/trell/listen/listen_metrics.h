// What `trell listen --metrics` serves: the receiver's counts as it goes,
// malformed datagrams by reason, the latency from a trap's hand-off to the
// module to the commit of each of its documents, the queue's depth and
// the process's own figures.
#ifndef TRELL_LISTEN_LISTEN_METRICS_H
#define TRELL_LISTEN_LISTEN_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/trell/listen/trap_receiver.h"
#include "platform/trell/metrics_http.h"
#include "platform/trell/metrics_text.h"

namespace trellcollect {
class Sink;
}

namespace trell {

class Publisher;

// The label a malformed datagram is counted under, from the decoder's
// reason: "not_snmp", "version", "pdu", "not_a_trap", "no_trap_oid",
// "binding", "v3", else "other".
const char* malformed_reason(const std::string& why);

// The metrics of one listener.  Every member may be called from any thread.
class ListenMetrics {
  public:
    // `queue_capacity` is the receiver's queue size, served as a gauge.
    // Registers a store sink that times each committed document.
    explicit ListenMetrics(std::size_t queue_capacity);
    ~ListenMetrics();  // unregisters the sink
    ListenMetrics(const ListenMetrics&) = delete;
    ListenMetrics& operator=(const ListenMetrics&) = delete;

    // Points hooks->live and hooks->malformed at this object.
    void watch(ReceiverHooks* hooks);

    // The counts as the receiver last gave them.
    void take(const ReceiverCounts& counts);
    // One malformed datagram, with the decoder's reason.
    void note_malformed(const std::string& why);
    // Serves the counters of `publisher` (--publish) from now on, or none
    // for null; it must outlive this object or be unwatched first.
    void watch_publisher(const Publisher* publisher) { _publisher.store(publisher); }

    // The exposition now, process metrics included.
    std::string text() const;

  private:
    static constexpr std::size_t kReasonSlots = 8;  // one per malformed_reason label

    std::size_t _queue_capacity;
    mutable std::mutex _mutex;
    ReceiverCounts _counts;  // under _mutex
    std::array<std::atomic<uint64_t>, kReasonSlots> _malformed{};
    std::atomic<const Publisher*> _publisher{nullptr};
    std::shared_ptr<metrics::Histogram> _latency;
    std::shared_ptr<trellcollect::Sink> _sink;
};

// `trell listen --metrics ADDRESS`: a listener's metrics served over HTTP.
class ListenMetricsServer {
  public:
    // Serves a ListenMetrics for a queue of `queue_capacity` at `address`
    // (parse_http_address's forms).  Null with one line in *why when the
    // address is none or cannot be served.
    static std::unique_ptr<ListenMetricsServer> start(const std::string& address,
                                                      std::size_t queue_capacity, std::string* why);

    ~ListenMetricsServer();  // stops serving first

    // Points the receiver's hooks at the metrics (ListenMetrics::watch).
    void watch(ReceiverHooks* hooks) { _metrics->watch(hooks); }
    // Serves the publisher's counters too (ListenMetrics::watch_publisher).
    void watch_publisher(const Publisher* publisher) { _metrics->watch_publisher(publisher); }
    const std::string& url() const { return _server->url(); }

  private:
    ListenMetricsServer() = default;
    std::unique_ptr<ListenMetrics> _metrics;
    std::unique_ptr<metrics::MetricsServer> _server;
};

// Marks the trap whose handler runs on this thread as handed to the module
// from construction to destruction: a document committed on this thread
// meanwhile is timed from the construction.  Cheap; harmless without
// metrics.
class HandOff {
  public:
    HandOff();
    // Handed at `since`: for a document reported stored after its handler
    // returned (once in the trap journal).
    explicit HandOff(std::chrono::steady_clock::time_point since);
    ~HandOff();
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;
};

}  // namespace trell

#endif

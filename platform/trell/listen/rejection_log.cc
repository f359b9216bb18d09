/*
 * Limits how often repeated rejections reach the host log. note counts each one under its sender
 * and reason and writes at once for a new pair or when the period has passed; otherwise the count
 * waits for a later note or flush. Both hold _mutex while they call write, which resets the count.
 */
#include "platform/trell/listen/rejection_log.h"

#include <cstdio>

#include "platform/trelllog/trelllog.h"

namespace trell {

RejectionLog::RejectionLog(std::chrono::milliseconds period) : _period(period) {}

void RejectionLog::note(const std::string& sender, const std::string& reason,
                        const std::string& message) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    auto key = std::make_pair(sender, reason);
    auto it = _pairs.find(key);
    bool fresh = false;
    if (it == _pairs.end()) {
        // Bounds the map: once kSenders pairs exist, new ones share one extra entry, while pairs
        // already present keep their own.
        if (_pairs.size() >= kSenders) key = {"(other senders)", "(any reason)"};
        auto placed = _pairs.emplace(key, Pair{});
        it = placed.first;
        fresh = placed.second;
    }
    Pair& p = it->second;
    ++p.pending;
    p.message = message;
    if (key.first == "(other senders)") {
        // Cut from the message below so that the combined line doesn't carry the prefix twice.
        static const std::string kPrefix = "trell listen: ";
        const std::string latest =
            message.rfind(kPrefix, 0) == 0 ? message.substr(kPrefix.size()) : message;
        p.message = kPrefix + "rejected traps from more than " + std::to_string(kSenders) +
                    " senders; the latest: " + latest;
    }
    if (fresh || now - p.written >= _period) write(p, now);
}

void RejectionLog::flush(bool all) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& entry : _pairs) {
        Pair& p = entry.second;
        // With all set, counts are written even before their period is over; pairs with nothing
        // pending stay silent.
        if (p.pending > 0 && (all || now - p.written >= _period)) write(p, now);
    }
}

void RejectionLog::write(Pair& p, Clock::time_point now) {
    // A zero time marks a pair not yet written. Later lines carry a count: written at 0 s, noted
    // four times and flushed at 61 s gives "(4 times in the last 61 s)".
    if (p.written == Clock::time_point{}) {
        trelllog::host_line(trelllog::Priority::Warning, p.message);  // the first
    } else {
        const double seconds = std::chrono::duration<double>(now - p.written).count();
        char count[96];
        if (p.pending == 1) {
            std::snprintf(count, sizeof count, " (once in the last %.0f s)", seconds);
        } else {
            std::snprintf(count, sizeof count, " (%llu times in the last %.0f s)",
                          static_cast<unsigned long long>(p.pending), seconds);
        }
        trelllog::host_line(trelllog::Priority::Warning, p.message + count);
    }
    p.pending = 0;
    p.written = now;
}

}  // namespace trell

/*
 * Turns one status row into a JSON object for display or transport. The ordered JSON type keeps
 * keys as they were inserted, so the order of the assignments is the order of the output.
 */
#include "platform/trell/collect/health_json.h"

#include <utility>

namespace trell {

nlohmann::ordered_json time_or_null(WallTime t) {
    if (t == WallTime{}) return nullptr;
    return format_utc(t);
}

nlohmann::ordered_json target_run_json(const StatusRow& r, nlohmann::ordered_json age,
                                       bool with_name) {
    const TargetHealth& h = r.health;
    nlohmann::ordered_json t;
    t["target"] = r.target;
    // Without it the key is absent, not null.
    if (with_name) t["name"] = h.name;
    t["agent"] = h.agent;
    t["state"] = verdict_name(r.verdict);
    t["reason"] = r.reason;
    t["last_attempt"] = time_or_null(h.last_attempt);
    t["last_success"] = time_or_null(h.last_success);
    // Passed by value and not used again, so it can be moved in.
    t["last_success_age"] = std::move(age);
    t["last_failure"] = time_or_null(h.last_failure);
    t["last_failure_reason"] = h.last_failure_reason;
    t["consecutive_failures"] = h.consecutive_failures;
    t["documents"] = h.documents;
    t["requests"] = h.requests;
    t["incomplete_tables"] = h.incomplete_tables;
    t["duration"] = h.duration;
    return t;
}

}  // namespace trell

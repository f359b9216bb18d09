// A target's health as JSON, one form for `trell status --json` and the
// web pages' fleet data.
#ifndef TRELL_COLLECT_HEALTH_JSON_H
#define TRELL_COLLECT_HEALTH_JSON_H

#include <nlohmann/json.hpp>

#include "platform/trell/collect/health.h"

namespace trell {

// A UTC time as format_utc writes it, or null for a time never set.
nlohmann::ordered_json time_or_null(WallTime t);

// The run fields of the row `r` in this order: target, name (when
// `with_name`), agent, state, reason, last_attempt, last_success,
// last_success_age (`age`, the caller's form of it), last_failure,
// last_failure_reason, consecutive_failures, documents, requests,
// incomplete_tables, duration.  The caller adds its hardware fields after.
nlohmann::ordered_json target_run_json(const StatusRow& r, nlohmann::ordered_json age,
                                       bool with_name);

}  // namespace trell

#endif

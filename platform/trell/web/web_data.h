// What each page of trell serve shows, as JSON read from the store: the
// /api/... endpoints return these objects and the HTML pages are made from
// them, so that both always agree.
#ifndef TRELL_WEB_WEB_DATA_H
#define TRELL_WEB_WEB_DATA_H

#include <nlohmann/json.hpp>
#include <string>

namespace trell {

using Json = nlohmann::ordered_json;

// An answer: the HTTP status (200, 404 for a target or document the store
// does not have, 500 when the store cannot be read) and the object; on an
// error {"error": TEXT}.
struct WebAnswer {
    unsigned status = 200;
    Json body;
};

// /api/fleet: {"now", "targets": [{"target", "agent", "state" ("failing",
// "stale", "ok"), "reason", "last_attempt", "last_success",
// "last_success_age", "last_failure", "last_failure_reason",
// "consecutive_failures", "documents", "duration", "incomplete_tables",
// "requests", "health" ("ok", "unknown", "degraded", "failed"; null while
// no document was judged), "health_value" (0 to 3, as trell_array_health),
// "components_not_ok", "components": [{"controller", "table", "component",
// "health", "text"}]}]}, failing first; a target is stale without a success within
// `max_age_seconds`.
WebAnswer fleet_data(const std::string& store, long long max_age_seconds);

// /api/array?target=T: the newest document of each controller of T:
// {"target", "agent", "health", "health_value", "components_not_ok",
// "components" (as /api/fleet's, from the health file), "documents":
// [{"tag", "path", "collected_at", "incomplete", "download", "root",
// "attributes": {...}, "health", "components" (the document's own), "blocks": [{"name",
// "state" ("complete", "failed", "cut short"), "attributes": {...},
// "columns": [...], "index_columns": N, "rows": [[V, ...], ...]}]}]}.
WebAnswer array_data(const std::string& store, const std::string& target);

// /api/history?target=T[&old=I&new=J][&all=1]: the runs of T (run I holds
// the I-th document, from 0, of each controller) and runs I and J compared
// as trell diff compares them (by default the last two; volatile attributes
// hidden unless `all`): {"target", "agent", "runs": [{"run", "collected_at",
// "documents": [{"tag", "path"}]}], "old", "new", "all", "diff": ARRAY DIFF
// (trell diff --json's array form) or null with fewer than two runs}.
WebAnswer history_data(const std::string& store, const std::string& target,
                       const std::string& old_run, const std::string& new_run, bool all);

// /api/traps[?sender=S][&trap=OID]: {"traps": [...] newest first, each a
// line of the trap log, "senders": [...], "trap_oids": [...]} of the whole
// log, the filters applied to "traps" only (an empty filter keeps all).
WebAnswer traps_data(const std::string& store, const std::string& sender,
                     const std::string& trap_oid);

// The store-relative path of a document the index names, for /document;
// false when the index has no such path.
bool indexed_document(const std::string& store, const std::string& path);

}  // namespace trell

#endif

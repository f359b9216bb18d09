// What each page of trell serve shows, as JSON read from the store: the
// /api/... endpoints return these objects and the HTML pages are made from
// them, so that both always agree.
#ifndef TRELL_WEB_WEB_DATA_H
#define TRELL_WEB_WEB_DATA_H

#include <nlohmann/json.hpp>
#include <string>

#include "platform/store/catalogue/store_catalogue.h"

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
WebAnswer array_data(StoreCatalogue& catalogue, const std::string& target);

// /api/history?target=T[&old=I&new=J][&all=1]: the runs of T (run I holds
// the I-th document, from 0, of each controller) and runs I and J compared
// as trell diff compares them (by default the last two; volatile attributes
// hidden unless `all`): {"target", "agent", "runs": [{"run", "collected_at",
// "documents": [{"tag", "path"}]}], "old", "new", "all", "diff": ARRAY DIFF
// (trell diff --json's array form) or null with fewer than two runs,
// "attempts": the newest kHistoryAttempts collection attempts of T from
// runs.jsonl, newest first: [{"time", "result", "reason", "requests",
// "committed", "dropped", "incomplete_tables", "duration",
// "consecutive_failures"}], "more_attempts": whether older ones follow}.
constexpr std::size_t kHistoryAttempts = 20;
WebAnswer history_data(StoreCatalogue& catalogue, const std::string& target,
                       const std::string& old_run, const std::string& new_run, bool all);

// /api/traps[?sender=S][&trap=OID][&q=WORDS][&limit=N][&before=LINE]: a
// page of the trap log from the catalogue: {"traps": [...] newest first,
// each a line of the trap log with its "line", at most `limit` (100 unless
// asked, 10000 at most), "senders": [...], "trap_oids": [...] of the whole
// log, "next_before": the `before` of the next page, null on the last};
// the filters (sender, trap OID, words all in the bindings) apply to
// "traps" only, an empty filter keeps all.  400 for words the search does
// not take.
WebAnswer traps_data(StoreCatalogue& catalogue, const TrapQuery& query);

// Whether the index names the store-relative path of a document, for
// /document.
bool indexed_document(StoreCatalogue& catalogue, const std::string& path);

// Brings the catalogue nearer its journals (a batch of lines at most: the
// rest is the follower's); a failure is warned about and the catalogue
// answers with what it holds.
void level(StoreCatalogue& catalogue);

}  // namespace trell

#endif

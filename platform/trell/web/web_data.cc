// The store read for trell serve's pages.
#include "platform/trell/web/web_data.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "host/log.h"
#include "platform/store/catalogue/catalogue_follower.h"
#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/store_history.h"
#include "platform/store/store_index_reader.h"
#include "platform/store/trap_log_reader.h"
#include "platform/trell/collect/health.h"
#include "platform/trell/collect/health_json.h"
#include "platform/trell/inspect/array_diff.h"
#include "platform/trell/inspect/array_health.h"
#include "platform/trell/inspect/diff_json.h"
#include "platform/trell/inspect/document.h"
#include "platform/trell/inspect/volatile_attributes.h"
#include "platform/trell/web/web_html.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

WebAnswer failure(unsigned status, const std::string& text) {
    WebAnswer a;
    a.status = status;
    a.body = Json{{"error", text}};
    return a;
}

Json attributes_json(const Attributes& attrs) {
    Json j = Json::object();
    for (const auto& [name, value] : attrs) j[name] = value;
    return j;
}

// Turns a block into a rectangular table. Rows may carry different attributes, so the columns are
// the union of their names in order of first appearance. Rows {a=1, b=2} and {a=3, c=4} give
// columns a, b, c and rows [1, 2, null] and [3, null, 4].
Json block_json(const Block& b, bool failed, bool incomplete) {
    Json j;
    j["name"] = b.name;
    // Failed outranks incomplete when both are set.
    j["state"] = failed ? "failed" : incomplete ? "cut short" : "complete";
    j["attributes"] = attributes_json(b.own);
    std::vector<std::string> columns;
    for (const auto& row : b.rows)
        for (const auto& [name, value] : row.values)
            if (std::find(columns.begin(), columns.end(), name) == columns.end())
                columns.push_back(name);
    j["columns"] = columns;
    // The count comes from the first row alone, and is 0 for a block without rows.
    j["index_columns"] = b.rows.empty() ? 0 : b.rows.front().index_count;
    Json rows = Json::array();
    for (const auto& row : b.rows) {
        Json r = Json::array();
        for (const auto& column : columns) {
            const auto it = std::find_if(row.values.begin(), row.values.end(),
                                         [&](const auto& v) { return v.first == column; });
            // Null marks an attribute the row lacks, as distinct from one that is present but
            // empty, and keeps the later cells under their own columns.
            r.push_back(it == row.values.end() ? Json(nullptr) : Json(it->second));
        }
        rows.push_back(std::move(r));
    }
    j["rows"] = std::move(rows);
    return j;
}

// The documents of the array `target` from the catalogue, brought level
// with the journals first.
bool load_target(StoreCatalogue& catalogue, const std::string& target,
                 std::vector<IndexEntry>* entries, std::string* error) {
    // level() only logs a failure, so the read below goes ahead with what the catalogue already
    // holds.
    level(catalogue);
    CatalogueReader reader(catalogue);
    return reader.array_documents(target, entries, error);
}

// The result points into `arrays`, which must outlive it. Null means the target is absent, which
// the callers answer with 404.
const ArrayHistory* find_array(const std::vector<ArrayHistory>& arrays, const std::string& target) {
    for (const auto& a : arrays)
        if (a.target == target) return &a;
    return nullptr;
}

bool whole_number(const std::string& text, std::size_t* out) {
    // Nine digits at most, so the largest value, 999999999, fits even a 32-bit unsigned long and
    // stoul cannot throw. Testing for digits first also refuses signs and spaces, which stoul
    // would accept. On refusal *out keeps its value, so a caller's default survives.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoul(text);
    return true;
}

}  // namespace

// A component not OK as the pages show it.
Json component_json(const Component& c) {
    Json j;
    j["controller"] = c.controller;
    j["table"] = c.table;
    j["component"] = c.name;
    j["health"] = health_name(c.health);
    j["text"] = c.text();
    return j;
}

// The stored hardware health of an entry: "health" (null while not known),
// "components_not_ok" and "components".
void hardware_fields(const TargetHealth& h, Json* t) {
    (*t)["health"] = h.hardware_known ? Json(health_name(h.hardware)) : Json(nullptr);
    (*t)["health_value"] = h.hardware_known ? Json(static_cast<int>(h.hardware)) : Json(nullptr);
    (*t)["components_not_ok"] = h.components_not_ok;
    Json list = Json::array();
    for (const auto& c : h.components) list.push_back(component_json(c));
    (*t)["components"] = std::move(list);
}

// Builds one entry per row that status_rows() makes from the health file. The catalogue is not
// involved, so unlike the other pages this one needs no level() first.
WebAnswer fleet_data(const std::string& store, long long max_age_seconds) {
    HealthState state;
    bool exists = false;
    std::string error;
    if (!read_health(store, &state, &exists, &error)) return failure(500, error);
    // One clock reading serves the staleness decision, the ages and the "now" field, so they agree
    // within an answer.
    const WallTime now = std::chrono::system_clock::now();
    Json targets = Json::array();
    for (const auto& r : status_rows(state, now, std::chrono::seconds(max_age_seconds))) {
        const auto& h = r.health;
        // A last_success equal to the default WallTime means no success is recorded; the age is
        // then null rather than a span counted from the clock's epoch.
        Json t = target_run_json(
            r,
            h.last_success == WallTime{}
                ? Json(nullptr)
                : Json(format_age(
                      std::chrono::duration_cast<std::chrono::seconds>(now - h.last_success))),
            false);
        hardware_fields(h, &t);
        targets.push_back(std::move(t));
    }
    WebAnswer a;
    a.body["now"] = format_utc(now);
    a.body["targets"] = std::move(targets);
    return a;
}

// Called before each catalogue read that must see recent journal entries. A failure becomes a
// warning in the log and not an error for the caller, so pages are still answered, perhaps with
// older content.
void level(StoreCatalogue& catalogue) {
    std::string why;
    if (!catalogue.catch_up_some(kRequestBatch, false, &why))
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n", why.c_str());
}

// Shows the last document of each controller. The index entries come from the catalogue, the
// document contents from files under the store, and the array's overall health from the health
// file. A failed index read is a 500 and an unknown target a 404, while trouble with a single
// document stays inside that document's entry.
WebAnswer array_data(StoreCatalogue& catalogue, const std::string& target) {
    const std::string& store = catalogue.store();
    std::vector<IndexEntry> entries;
    std::string error;
    if (!load_target(catalogue, target, &entries, &error)) return failure(500, error);
    const auto arrays = arrays_in_index(entries);
    const ArrayHistory* array = find_array(arrays, target);
    if (array == nullptr) return failure(404, "no target " + target + " in the store's index");
    WebAnswer a;
    a.body["target"] = array->target;
    a.body["agent"] = array->agent;
    {
        // The array's health as the last collection judged it, the agent
        // status among it; null when the health file does not know it.
        HealthState state;
        bool exists = false;
        std::string why;
        // A failed read is treated like a target missing from the file: both give end(), and the
        // page is still answered without the stored health.
        const auto entry =
            read_health(store, &state, &exists, &why) ? state.find(array->target) : state.end();
        TargetHealth none;
        hardware_fields(entry == state.end() ? none : entry->second, &a.body);
    }
    Json documents = Json::array();
    for (const auto& c : array->controllers) {
        // A controller without documents has no last element, so back() must not be reached for
        // it.
        if (c.documents.empty()) continue;
        const IndexEntry& e = *c.documents.back();
        Document doc;
        Json d;
        d["tag"] = c.tag;
        d["path"] = e.path;
        d["collected_at"] = e.collected_at;
        d["incomplete"] = e.incomplete;
        d["download"] = "/document?path=" + url_part(e.path);
        // An unreadable document does not fail the page. Its entry keeps the index fields set
        // above and gains "error", but has no root, attributes, health or blocks, so a reader of
        // this JSON must expect those to be absent.
        if (!read_document(store + "/" + e.path, &doc, &error)) {
            d["error"] = error;
            documents.push_back(std::move(d));
            continue;
        }
        d["root"] = doc.root;
        d["attributes"] = attributes_json(doc.own);
        // This health is judged afresh from the document just read, while the array's health above
        // comes from the health file, so the two need not agree.
        const ControllerHealth health = controller_health(c.tag, doc);
        d["health"] = health_name(health.health);
        Json not_ok = Json::array();
        for (const auto& comp : health.not_ok) not_ok.push_back(component_json(comp));
        d["components"] = std::move(not_ok);
        Json blocks = Json::array();
        std::set<std::string> shown;
        for (const auto& b : doc.blocks) {
            // A block can be marked by name in the document's lists or by its own flag; either is
            // enough.
            const bool failed = std::count(doc.failed.begin(), doc.failed.end(), b.name) > 0;
            const bool cut = std::count(doc.incomplete.begin(), doc.incomplete.end(), b.name) > 0;
            blocks.push_back(block_json(b, failed || b.failed, cut || b.incomplete));
            shown.insert(b.name);
        }
        // A table that failed may have left no block at all. Such names get an empty block with
        // state "failed", so the failure stays visible; `shown` keeps those already listed above
        // from appearing twice.
        for (const auto& name : doc.failed) {
            if (shown.count(name)) continue;
            Block b;
            b.name = name;
            blocks.push_back(block_json(b, true, false));
        }
        d["blocks"] = std::move(blocks);
        documents.push_back(std::move(d));
    }
    a.body["documents"] = std::move(documents);
    return a;
}

namespace {

// The newest collection attempts of `target` into body["attempts"], one
// indexed page of the catalogue's runs.
bool attempts_json(StoreCatalogue& catalogue, const std::string& target, Json* body,
                   std::string* error) {
    CatalogueReader reader(catalogue);
    RunQuery query;
    query.target = target;
    query.limit = kHistoryAttempts;
    RunPage page;
    // On failure the body is left untouched. On success next_before tells whether older attempts
    // exist beyond this page, 0 meaning none.
    if (!reader.runs(query, &page, error)) return false;
    Json attempts = Json::array();
    for (const auto& r : page.runs) {
        const RunLine& run = r.run;
        attempts.push_back(Json{{"time", run.time},
                                {"result", run.ok ? "ok" : "failed"},
                                {"reason", run.reason},
                                {"requests", run.requests},
                                {"committed", run.committed},
                                {"dropped", run.dropped},
                                {"incomplete_tables", run.incomplete_tables},
                                {"duration", run.duration},
                                {"consecutive_failures", run.consecutive_failures}});
    }
    (*body)["attempts"] = std::move(attempts);
    (*body)["more_attempts"] = page.next_before != 0;
    return true;
}

}  // namespace

// Lists the runs of an array, its newest attempts and the difference between two runs. A run
// number is a position in each controller's list of documents, counted from 0. Empty old_run and
// new_run choose the last two runs. The numbers are checked before the attempts are queried or any
// file is compared.
WebAnswer history_data(StoreCatalogue& catalogue, const std::string& target,
                       const std::string& old_run, const std::string& new_run, bool all) {
    const std::string& store = catalogue.store();
    std::vector<IndexEntry> entries;
    std::string error;
    if (!load_target(catalogue, target, &entries, &error)) return failure(500, error);
    const auto arrays = arrays_in_index(entries);
    const ArrayHistory* array = find_array(arrays, target);
    if (array == nullptr) return failure(404, "no target " + target + " in the store's index");
    std::size_t run_count = 0;
    // Controllers may hold different numbers of documents, and the longest list sets the count.
    // With 3 documents for one and 2 for another there are runs 0 to 2, and run 2 lists only the
    // first controller.
    for (const auto& c : array->controllers) run_count = std::max(run_count, c.documents.size());
    Json runs = Json::array();
    for (std::size_t i = 0; i < run_count; ++i) {
        Json r;
        r["run"] = i;
        Json docs = Json::array();
        std::string first;
        for (const auto& c : array->controllers) {
            if (i >= c.documents.size()) continue;
            // The run's time is that of the first controller listed which has a document in it.
            if (first.empty()) first = c.documents[i]->collected_at;
            docs.push_back(Json{{"tag", c.tag}, {"path", c.documents[i]->path}});
        }
        r["collected_at"] = first;
        r["documents"] = std::move(docs);
        runs.push_back(std::move(r));
    }
    WebAnswer a;
    a.body["target"] = array->target;
    a.body["agent"] = array->agent;
    a.body["runs"] = std::move(runs);
    // Five runs give old 3 and new 4. With one run or none both are 0, which avoids wrapping the
    // unsigned subtraction.
    std::size_t older = run_count >= 2 ? run_count - 2 : 0,
                newer = run_count >= 1 ? run_count - 1 : 0;
    // An empty parameter keeps the default; one that is given must be a plain number or the
    // request is a 400.
    if ((!old_run.empty() && !whole_number(old_run, &older)) ||
        (!new_run.empty() && !whole_number(new_run, &newer)))
        return failure(400, "old and new are run numbers");
    // Without any run there is no valid number to test against, and the defaults of 0 must not
    // turn an array without documents into a 404.
    if (run_count > 0 && (older >= run_count || newer >= run_count))
        return failure(404, "no such run of " + target);
    a.body["old"] = older;
    a.body["new"] = newer;
    a.body["all"] = all;
    if (!attempts_json(catalogue, array->target, &a.body, &error)) return failure(500, error);
    // With fewer than two runs and none asked for there is nothing to compare, so the diff is null
    // while runs and attempts are still shown. Numbers given explicitly go on: old 0 and new 0
    // compare the only run with itself.
    if (run_count < 2 && old_run.empty() && new_run.empty()) {
        a.body["diff"] = nullptr;
        return a;
    }
    const AttributeFilter hidden = all ? AttributeFilter() : AttributeFilter::volatile_ones();
    ArrayDiff diff;
    diff.target = array->target;
    diff.agent = array->agent;
    for (const auto& c : array->controllers) {
        // A controller that lacks either run is left out of the diff. This also guards the two
        // index accesses below.
        if (older >= c.documents.size() || newer >= c.documents.size()) continue;
        DocumentDiff d;
        d.tag = c.tag;
        // One failed comparison fails the whole answer, so a diff is not shown with a controller
        // silently missing because of an error.
        if (!compare_files(store + "/" + c.documents[older]->path,
                           store + "/" + c.documents[newer]->path, hidden, &d, &error))
            return failure(500, error);
        diff.controllers.push_back(std::move(d));
    }
    // Works on the diff as a whole, so it must follow the loop that fills in the controllers and
    // precede the conversion to JSON.
    gather_array_wide(&diff);
    a.body["diff"] = array_diff_json(diff);
    return a;
}

WebAnswer traps_data(StoreCatalogue& catalogue, const TrapQuery& query) {
    level(catalogue);
    CatalogueReader reader(catalogue);
    TrapPage page;
    std::vector<std::string> senders, oids;
    std::string error;
    // With search words in the query a failure is answered as a bad request, since the words may
    // be at fault; without them it counts as a server error.
    if (!reader.traps(query, &page, &error)) return failure(query.words.empty() ? 500 : 400, error);
    // The names are fetched without the query, so the lists of senders and OIDs are not narrowed
    // by the current filter.
    if (!reader.trap_names(&senders, &oids, &error)) return failure(500, error);
    Json traps = Json::array();
    for (const auto& row : page.traps) {
        const TrapLogRecord* it = &row.record;
        Json t;
        t["time"] = it->time;
        t["sender"] = it->sender;
        t["port"] = it->port;
        t["version"] = it->version;
        t["community"] = it->community;
        t["trap_oid"] = it->trap_oid;
        Json b = Json::array();
        for (const auto& v : it->bindings)
            b.push_back(Json{{"oid", v.oid}, {"type", v.type}, {"value", v.value}});
        t["bindings"] = std::move(b);
        t["document"] = it->document.empty() ? Json(nullptr) : Json(it->document);
        t["unknown"] = it->unknown;
        t["repeats"] = it->repeats;
        t["line"] = row.line;
        traps.push_back(std::move(t));
    }
    WebAnswer a;
    a.body["traps"] = std::move(traps);
    a.body["senders"] = senders;
    a.body["trap_oids"] = oids;
    // Null tells the client that no older page follows; otherwise the value is where the next page
    // begins.
    a.body["next_before"] = page.next_before == 0 ? Json(nullptr) : Json(page.next_before);
    return a;
}

// Answers from the catalogue alone and opens no file. It levels first, so that a document recorded
// only in the journals so far can be found.
bool indexed_document(StoreCatalogue& catalogue, const std::string& path) {
    level(catalogue);
    CatalogueReader reader(catalogue);
    return reader.has_document(path);
}

}  // namespace trell

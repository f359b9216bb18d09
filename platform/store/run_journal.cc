/*
 * Converts a journal record to one line of JSON and back. run_line_text sets the keys in a fixed
 * order, and parse_run_line fills a RunLine from such a line or refuses it. An empty last_success
 * or last_failure is written as null, and the readers take null or an absent key as "". The two
 * functions must agree on every key and its type; neither touches a file nor keeps state between
 * calls.
 */
#include "platform/store/run_journal.h"

#include <nlohmann/json.hpp>

namespace trell {

namespace {

nlohmann::ordered_json time_or_null(const std::string& t) {
    if (t.empty()) return nullptr;
    return t;
}

// The text at j[key]; "" when absent or null; false when something else.
bool text_at(const nlohmann::ordered_json& j, const char* key, std::string* out) {
    out->clear();
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

// An absent key counts as 0, but unlike text_at this refuses null, and -1, 1.5 or "3" as well:
// only a non-negative integer passes.
bool count_at(const nlohmann::ordered_json& j, const char* key, uint64_t* out) {
    *out = 0;
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_unsigned()) return false;
    *out = it->get<uint64_t>();
    return true;
}

}  // namespace

std::string run_line_text(const RunLine& r) {
    nlohmann::ordered_json j;
    j["time"] = r.time;
    j["target"] = r.target;
    if (r.forgotten) {
        j["forgotten"] = true;
    } else {
        j["name"] = r.name;
        j["agent"] = r.agent;
        j["result"] = r.ok ? "ok" : "failed";
        j["reason"] = r.reason;
        j["requests"] = r.requests;
        j["committed"] = r.committed;
        j["dropped"] = r.dropped;
        j["incomplete_tables"] = r.incomplete_tables;
        // Rounded to whole milliseconds by adding a half and cutting off the rest: 1.2346 becomes
        // 1235.1, then 1235, and is written as 1.235.
        j["duration"] = static_cast<double>(static_cast<long long>(r.duration * 1000 + 0.5)) / 1000;
        j["last_success"] = time_or_null(r.last_success);
        j["last_failure"] = time_or_null(r.last_failure);
        j["last_failure_reason"] = r.last_failure_reason;
        j["consecutive_failures"] = r.consecutive_failures;
        if (!r.hardware.empty()) {
            // Parsed without exceptions: text that is not a JSON object fails is_object(), and the
            // line is written without the key.
            auto hardware = nlohmann::ordered_json::parse(r.hardware, nullptr, false);
            if (hardware.is_object()) j["hardware"] = std::move(hardware);
        }
        if (r.carried) j["carried"] = true;
    }
    // Invalid UTF-8 in a name is replaced rather than refused, as
    // health.json replaces it.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// *r is reset first and filled as the checks pass, so after false it may hold part of a line. Keys
// not looked up here are ignored.
bool parse_run_line(const std::string& text, RunLine* r) {
    *r = RunLine();
    const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    if (!text_at(j, "time", &r->time) || r->time.empty() || !text_at(j, "target", &r->target) ||
        r->target.empty())
        return false;
    // Tested before the attempt's keys, which a forgotten line lacks. When the key is there it
    // must be true; "forgotten": false refuses the line.
    if (const auto f = j.find("forgotten"); f != j.end()) {
        r->forgotten = f->is_boolean() && f->get<bool>();
        return r->forgotten;
    }
    std::string result;
    // A missing result reads as "" and so fails here, while the other texts and the counts may be
    // absent.
    if (!text_at(j, "name", &r->name) || !text_at(j, "agent", &r->agent) ||
        !text_at(j, "result", &result) || (result != "ok" && result != "failed") ||
        !text_at(j, "reason", &r->reason) || !count_at(j, "requests", &r->requests) ||
        !count_at(j, "committed", &r->committed) || !count_at(j, "dropped", &r->dropped) ||
        !count_at(j, "incomplete_tables", &r->incomplete_tables) ||
        !text_at(j, "last_success", &r->last_success) ||
        !text_at(j, "last_failure", &r->last_failure) ||
        !text_at(j, "last_failure_reason", &r->last_failure_reason) ||
        !count_at(j, "consecutive_failures", &r->consecutive_failures))
        return false;
    r->ok = result == "ok";
    const auto d = j.find("duration");
    if (d != j.end() && !d->is_number()) return false;
    r->duration = d == j.end() ? 0 : d->get<double>();
    if (const auto h = j.find("hardware"); h != j.end()) {
        if (!h->is_object()) return false;
        r->hardware = h->dump();
    }
    const auto c = j.find("carried");
    r->carried = c != j.end() && c->is_boolean() && c->get<bool>();
    return true;
}

}  // namespace trell

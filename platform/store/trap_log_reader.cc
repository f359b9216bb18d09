// The trap log read back, for trell serve.
#include "platform/store/trap_log_reader.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/store/jsonl_file.h"

namespace trell {

namespace {

// Turns the text of the trap log into records, one line at a time. read_trap_log loads the whole
// file and cuts it at newlines, parse_trap_line makes JSON of each piece, and parse_trap_json
// checks that field by field with the two helpers here. A line that fails a check is dropped and
// the reading goes on, so false from read_trap_log means the file itself could not be read.
bool text_field(const nlohmann::json& j, const char* name, std::string* out, bool required) {
    const auto it = j.find(name);
    // An absent optional field leaves *out as it was; one present with the wrong type fails even
    // when optional.
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

bool number_field(const nlohmann::json& j, const char* name, unsigned long long* out) {
    const auto it = j.find(name);
    if (it == j.end()) return true;
    // -1, 162.0 and "162" are all refused, and the whole entry with them.
    if (!it->is_number_unsigned()) return false;
    *out = it->get<unsigned long long>();
    return true;
}

}  // namespace

bool parse_trap_line(const std::string& line, TrapLogRecord* entry) {
    // With exceptions off, malformed text gives a discarded value, which is no object and so is
    // refused.
    return parse_trap_json(nlohmann::json::parse(line, nullptr, false), entry);
}

bool parse_trap_json(const nlohmann::json& j, TrapLogRecord* entry) {
    if (!j.is_object()) return false;
    // Filled apart from *entry, so a line refused halfway leaves the caller's record untouched.
    TrapLogRecord e;
    if (!text_field(j, "time", &e.time, true) || !text_field(j, "sender", &e.sender, true) ||
        !text_field(j, "trap_oid", &e.trap_oid, true) ||
        !text_field(j, "version", &e.version, false) ||
        !text_field(j, "community", &e.community, false) ||
        !text_field(j, "document", &e.document, false) || !number_field(j, "port", &e.port) ||
        !number_field(j, "repeats", &e.repeats))
        return false;
    const auto unknown = j.find("unknown");
    if (unknown != j.end()) {
        if (!unknown->is_boolean()) return false;
        e.unknown = unknown->get<bool>();
    }
    const auto bindings = j.find("bindings");
    if (bindings != j.end()) {
        if (!bindings->is_array()) return false;
        for (const auto& b : *bindings) {
            // One bad binding refuses the whole trap rather than shortening its list.
            if (!b.is_object()) return false;
            TrapBinding t;
            if (!text_field(b, "oid", &t.oid, true) || !text_field(b, "type", &t.type, false) ||
                !text_field(b, "value", &t.value, false))
                return false;
            e.bindings.push_back(std::move(t));
        }
    }
    *entry = std::move(e);
    return true;
}

bool read_trap_log(const std::string& dir, std::vector<TrapLogRecord>* entries,
                   std::string* error) {
    entries->clear();
    const std::string path = dir + "/traps.jsonl";
    std::string text;
    const int rc = read_store_file(path, &text, error);
    if (rc == ENOENT) return true;
    if (rc > 0) *error = "cannot read " + path + ": " + std::strerror(rc);
    // A negative rc fails too, with *error as read_store_file left it.
    if (rc != 0) return false;
    std::size_t start = 0;
    // "a\nb\nc" gives the pieces at 0 and 2; from 4 no newline is found, so "c" is never parsed.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        TrapLogRecord e;
        if (parse_trap_line(text.substr(start, nl - start), &e)) entries->push_back(std::move(e));
    }
    return true;
}

}  // namespace trell

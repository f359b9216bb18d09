/*
 * Turns a decoded trap into one JSON line and appends it to traps.jsonl. trap_log_entry copies
 * what the log needs out of the trap, trap_log_line renders it, and TrapLog adds an id and hands
 * the text to its JsonlFile. A caller can do this in one step with append, or take the text from
 * make_line first and pass it to append_line later. Both ways, and the repeat counts, end in
 * append_line, where the wait for the disk is settled.
 */
#include "platform/store/trap_log.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/trellproto/notification.h"
#include "platform/trellproto/value_text.h"

namespace trell {

namespace {

// Each arc gets a leading dot, so an OID of no arcs gives "".
std::string oid_text(const AsnObjectIdentifier& oid) {
    std::string out;
    for (uint32_t i = 0; i < oid.idLength; ++i) out += "." + std::to_string(oid.ids[i]);
    return out;
}

// Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so the only
// '\n' is the one added here. Octets that are not valid UTF-8 are replaced; the default handler
// would throw on them.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// 16 hex digits that tell this run's ids from every other run's.
std::string run_part() {
    uint64_t bits = 0;
    // When random bits cannot be had in full, the clock is mixed with the pid, so two processes
    // reading the same tick still get different parts.
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(getpid()) << 40);
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    return buf;
}

}  // namespace

std::string iso_time(std::chrono::system_clock::time_point time) {
    // The count is split into whole seconds and a rest: 1500 ms gives second 1 and ".500".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

TrapLogEntry trap_log_entry(const trellproto::DecodedTrap& trap, const sockaddr_storage& source,
                            std::chrono::system_clock::time_point time) {
    // The trap must have a record; the pointer is not checked.
    const TrapRecord& r = *trap.record();
    TrapLogEntry e;
    e.time = time;
    e.sender = trellproto::address_text(source);
    e.port = source.ss_family == AF_INET6
                 ? ntohs(reinterpret_cast<const sockaddr_in6&>(source).sin6_port)
                 : ntohs(reinterpret_cast<const sockaddr_in&>(source).sin_port);
    e.version = trap.version();
    e.community = trap.community();
    e.trap_oid = trellproto::enterprise_text(r);
    // Only generic trap 6 of v1 gets the suffix: enterprise text E with specificTrap 17 becomes
    // E.0.17. The cast prints the number as unsigned, so no minus sign can enter the OID.
    if (e.version == 1 && r.genericTrap == 6) {
        e.trap_oid += ".0." + std::to_string(static_cast<uint32_t>(r.specificTrap));
    }
    e.uptime = r.timeStamp;
    e.bindings.reserve(r.trap.len);
    for (uint32_t i = 0; i < r.trap.len; ++i) {
        const SnmpVarBind& b = r.trap.list[i];
        e.bindings.push_back(TrapLogBinding{oid_text(b.name), trellproto::type_name(b.value),
                                            trellproto::render_value(b.value)});
    }
    return e;
}

// ordered_json keeps the keys in the order they are set here. A version other than 1 or 3 is shown
// as "2c". "refused" depends on `kept` alone, so it can stand beside "document", while "unknown"
// cannot.
std::string trap_log_line(const TrapLogEntry& e, const std::string& id) {
    nlohmann::ordered_json line;
    line["id"] = id;
    line["time"] = iso_time(e.time);
    line["sender"] = e.sender;
    line["port"] = e.port;
    line["version"] = e.version == 1 ? "1" : e.version == 3 ? "3" : "2c";
    line["community"] = std::string(e.community.size(), '*');
    line["trap_oid"] = e.trap_oid;
    line["uptime"] = e.uptime;
    nlohmann::ordered_json bindings = nlohmann::ordered_json::array();
    for (const auto& b : e.bindings) {
        nlohmann::ordered_json one;
        one["oid"] = b.oid;
        one["type"] = b.type;
        one["value"] = b.value;
        bindings.push_back(std::move(one));
    }
    line["bindings"] = std::move(bindings);
    if (!e.document.empty()) line["document"] = e.document;
    if (e.kept && e.document.empty()) line["unknown"] = true;
    if (!e.kept) line["refused"] = true;
    return dump(line);
}

// This line has no id of its own; repeat_of ties it to the trap's line.
std::string repeats_line(const std::string& id, uint64_t repeats,
                         std::chrono::system_clock::time_point time) {
    nlohmann::ordered_json line;
    line["time"] = iso_time(time);
    line["repeat_of"] = id;
    line["repeats"] = repeats;
    return dump(line);
}

// The run part is drawn once, so ids of one TrapLog differ only in the sequence number.
TrapLog::TrapLog() : _file("traps.jsonl"), _run(run_part()) {}

bool TrapLog::open(const std::string& dir, std::string* error) {
    return _file.open(dir, error);
}

// The counter is atomic, so threads calling at once get different ids, the first ending in "-1". A
// number is used up even if the line is never written, so gaps can occur.
std::string TrapLog::make_line(const TrapLogEntry& entry, std::string* id) {
    *id = _run + "-" + std::to_string(++_sequence);
    return trap_log_line(entry, *id);
}

JsonlResult TrapLog::append(const TrapLogEntry& entry, std::string* id, JsonlFile::Wait wait,
                            std::string* line) {
    const std::string text = make_line(entry, id);
    // Set before the write, so the caller has the text even when the append fails.
    if (line != nullptr) *line = text;
    return append_line(text, wait);
}

JsonlResult TrapLog::append_repeats(const std::string& id, uint64_t repeats, std::string* line) {
    const std::string text = repeats_line(id, repeats, std::chrono::system_clock::now());
    if (line != nullptr) *line = text;
    return append_line(text, JsonlFile::Wait::Written);
}

JsonlResult TrapLog::append_line(const std::string& line, JsonlFile::Wait wait) {
    // _sync_all can only strengthen the wait: Written becomes Synced, and Synced stays as it is.
    return _file.append(line, _sync_all.load() ? JsonlFile::Wait::Synced : wait);
}

}  // namespace trell

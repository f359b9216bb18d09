// Recording doubles of the host's log, collect and SNMP services.  Module
// tests link these instead of the real libraries and read back every log
// line, every document and every SNMP request.
#ifndef VORLAN_TESTS_FAKES_FAKES_H
#define VORLAN_TESTS_FAKES_FAKES_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/snmp_types.h"

namespace fakes {

// ---- log ----
struct LogLine {
    unsigned level;
    unsigned facility;
    std::string text;
};
std::vector<LogLine> log_lines();
// The texts of all lines, concatenated.
std::string log_text();

// ---- collect documents ----
struct Document {
    std::string kind, version, address;
    bool flag = false;
    bool note_null = false;
    bool tag_null = true;
    std::string tag;
    int number = -1;
    std::string text;
    enum State { Open, Closed, Discarded } state = Open;
    bool deleted = false;
    int prints_after_end = 0;
    int ends = 0;
};
std::vector<std::shared_ptr<Document>> documents();

// ---- SNMP agent script ----
struct Value {
    uint8_t type = ASNTYPE_INTEGER32;
    int64_t number = 0;
    std::string octets;
    std::vector<uint32_t> oid;
};
Value integer(int64_t n);
Value octets(const std::string& s, uint8_t type = ASNTYPE_OCTETSTRING);

struct Request {
    enum Kind { Get, GetNext } kind;
    std::vector<std::string> oids;   // dotted, leading dot
    std::vector<std::string> names;  // binding names ("" when none)
    int hints = 0;                   // format hints registered for it
};

struct OpenCall {
    std::string agent, community;
    int attempts;
    long budget;
};

struct Agent {
    std::map<std::vector<uint32_t>, Value> objects;
    std::set<int> fail_requests;  // 1-based request numbers that get no answer
    std::set<int> null_oid_text;  // 1-based formatObjectId calls that give null
    bool open_fails = false;
    std::set<int> fail_opens;  // 1-based open calls that fail
    bool connected = true;     // what connected() reports after open
    // Answers a GETNEXT with this OID (dotted) instead of the next object,
    // for the request numbers listed.
    std::map<int, std::string> next_override;
    // Answers a GET with no bindings at the request numbers listed.
    std::set<int> empty_answer;
    // GETNEXT requests whose first binding asks for this OID (dotted,
    // leading dot) get no answer, the first `n` times they are sent.
    std::map<std::string, int> fail_next_oid_times;
};

// ---- collect store script ----
struct Store {
    // closeCollect of a document with one of these tags fails: the
    // document is dropped, as a full disk would drop it.
    std::set<std::string> fail_close_tags;
};
Store& store();

// The agent every session talks to; reset() empties it.
Agent& agent();
void set(const std::string& oid, const Value& value);

std::vector<Request> requests();
std::vector<OpenCall> opens();

struct Counters {
    int sessions_created = 0, sessions_deleted = 0, closes = 0;
    int init_vbnds = 0, free_vbnds = 0;
    int init_while_live = 0;  // a request built before the last was freed
    int texts_given = 0;      // formatObjectId and asnValueToStr results
};
Counters counters();

// Clears log, documents, store script, agent, requests and counters.
void reset();

std::vector<uint32_t> parse_oid(const std::string& dotted);

}  // namespace fakes

#endif

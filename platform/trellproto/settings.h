// The SNMP settings of one configuration request, as a value: the host
// fills one per target and hands it to the CallScope its sessions run in.
#ifndef TRELL_TRELLPROTO_SETTINGS_H
#define TRELL_TRELLPROTO_SETTINGS_H

#include <string>

namespace trellproto {

// The defaults of Settings::max_bindings and Settings::max_inflight, named
// wherever else they are the starting values (--max-bindings,
// --max-inflight, an exchange and its pace before a scope is open).
constexpr int kDefaultMaxBindings = 64;
constexpr int kDefaultMaxInflight = 16;

// A default-constructed Settings is what sessions do without being told:
// v2c, the caller's budget, read-ahead and the answer cache on.  Room is
// kept for what later requests need (SNMPv3 credentials):
// each new field that changes what an agent answers goes into answer_key().
struct Settings {
    // SNMP version of the sessions: 1, 2 (v2c) or 3.
    int version = 2;

    // Each attempt of a request waits `attempt_ms`, and a request is sent
    // `retries` more times after the first.  0 (and -1 for retries) keeps
    // what the caller of SNMPInt::open asks for: its budget shared among
    // its attempts.
    long attempt_ms = 0;
    int retries = -1;

    // Read-ahead (SNMP v2c and v3): when the module walks a table (a GETNEXT
    // on a column, then a GET of that row's columns), the next rows of the
    // same columns are fetched with one GETBULK and the module's next
    // GETNEXTs and GETs are answered from it.  Only what a plain answer
    // would give is kept: bindings inside the column they stand for,
    // moving forward, of the type the GET of that column gave (checked
    // once a GET or a plain GETNEXT gives it); where a column ends, and
    // the type of a column no GET gave one yet, one plain GETNEXT asks.
    // An answer that breaks those rules as a whole (an error, an object
    // that does not move forward, an exception, a wrong type) drops
    // read-ahead for that table; an agent that does not answer GETBULK
    // loses it for the whole request.  The answers are the same as
    // without it.
    bool read_ahead = true;

    // The answer cache: within one CallScope, the sessions to one agent
    // with one community and the same answer_key() share what it answered,
    // so a GET or GETNEXT already answered (or fetched by read-ahead) is
    // not sent again.  A session's first request always goes to the agent.
    bool answer_cache = true;

    // At most this many bindings one GETBULK asks for in all (non-repeaters
    // plus max-repetitions times repeaters), and never more than the agent
    // has shown it fits in one answer.  1 to 1000.
    int max_bindings = kDefaultMaxBindings;

    // Read-ahead requests in flight to one agent at once at most: the
    // window starts at 2 (1 when this is 1), grows while answers come back
    // as fast as before and halves at a timeout or a tooBig.  1 to 256.
    int max_inflight = kDefaultMaxInflight;

    // True when sessions can be opened with these settings (version 1, 2
    // or 3, attempt_ms not negative, retries -1 or more, max_bindings and
    // max_inflight in their ranges).
    bool valid() const;

    // What of these settings changes what an agent answers, as text: a
    // part of the answer cache's key ("1", "2c", or for version 3 "3" with
    // the security name, level and context in effect; never a passphrase).
    std::string answer_key() const;

    // ---- SNMPv3 (version 3 only) -------------------------------------
    // The user-based security of version 3 sessions, each field meaning
    // what the snmpwalk option named beside it means.  A field left empty
    // (or 0) takes net-snmp's default: what snmp.conf says (defSecurityName,
    // defSecurityLevel, defAuthType, defPrivType, defAuthPassphrase,
    // defPrivPassphrase, defPassphrase, defContext; see usm.h), else the
    // library's own.  The community of SNMPInt::open is then only a label:
    // it never goes on the wire.
    struct Security {
        std::string name;             // -u: the security name (user)
        int level = 0;                // -l: 1 noAuthNoPriv, 2 authNoPriv, 3 authPriv
        std::string auth_protocol;    // -a: MD5, SHA, SHA-224 ... SHA-512
        std::string auth_passphrase;  // -A
        std::string priv_protocol;    // -x: DES, AES, AES-192, AES-256
        std::string priv_passphrase;  // -X
        std::string engine_id;        // -e: hexadecimal; "" discovers it
        std::string context;          // -n: the context name
    } security;
};

}  // namespace trellproto

#endif

// Inside the session library: a version 3 session's fields set with
// net-snmp's functions, the lock its user-based security state needs, the
// engine discovery and the reasons of the agents' reports.
#ifndef TRELL_TRELLPROTO_USM_SESSION_H
#define TRELL_TRELLPROTO_USM_SESSION_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <mutex>
#include <string>

#include "platform/trellproto/settings.h"

namespace trellproto {

// net-snmp keeps its users, their localized keys and the agents' clocks in
// lists of its own without a lock: every call that may read or change them
// (opening and closing a version 3 session, sending, reading, resending)
// holds this mutex.
std::mutex& usm_mutex();

// The passphrases as keys (Ku, made with generate_Ku), kept so that the
// sessions of one request make them once.  Never written anywhere.
struct UsmKeys {
    bool made = false;
    std::string auth, priv;
};

// What a version 3 session's fields point to while it is opened.
struct UsmFields {
    std::string name, context, engine_id;
};

// Sets the version 3 fields of `session` (made by snmp_sess_init) from
// `security`: what a field leaves empty, net-snmp's session set-up takes
// from snmp.conf.  The engine ID is `engine_id` when not empty (binary),
// else the one `security` gives, else none: the session does not probe for
// it when opened (probe_pdu below does, without blocking).  False with the
// reason in *why when a key cannot be made.
bool fill_usm_session(netsnmp_session* session, const Settings::Security& security,
                      const std::string& engine_id, UsmKeys* keys, UsmFields* fields,
                      std::string* why);

// A request that makes the agent tell its engine ID (RFC 3414 discovery),
// as net-snmp's own probe is made.  Call it with usm_mutex held.
netsnmp_pdu* engine_probe_pdu();

// After the engine ID is known: the session's user, with its keys
// localized for that engine.  Call it with usm_mutex held.
bool add_usm_user(netsnmp_session* session);

// The line a person reads for an agent's report `report` (usmStatsUnknown-
// UserNames, usmStatsWrongDigests, ...) to a request of `security` (in
// effect).
std::string report_reason(netsnmp_pdu* report, const std::string& agent,
                          const Settings::Security& security);

// The kind of `report` (SNMPERR_USM_..., SNMPERR_NOT_IN_TIME_WINDOW, ...).
int report_kind(netsnmp_pdu* report);

}  // namespace trellproto

#endif

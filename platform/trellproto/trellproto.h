// Host-side settings and figures of the SNMP service (SNMPInt is in
// host/snmp_session.h).
#ifndef TRELL_TRELLPROTO_H
#define TRELL_TRELLPROTO_H

#include <cstdint>
#include <mutex>

namespace trellproto {

// SNMP version of the sessions opened from now on: 1 or 2 (v2c, the
// default).  False for any other value.
bool set_version(int version);

// Number of request messages sent by all sessions since start.
uint64_t request_count();

// Sets up the SNMP library once per process; sessions call it themselves.
// Reads no configuration files and loads no MIB modules.
void initialise();

// The SNMP library's own messages (parse errors, transport trouble) go to
// the log with facility 1, never to standard error: those of priority
// LOG_ERR and more severe at level 2000, warnings, notices, information
// and debug at level 1000.  Each distinct line is written at most once a
// second, with the count of its repeats.  initialise() sets this up.
constexpr unsigned kLibraryErrorLevel = 2000;
constexpr unsigned kLibraryNoteLevel = 1000;
void bridge_library_log();

// Writes the repeat counts of library messages not yet written.
void flush_library_log();

// The library's message parser (snmp_comstr_parse, snmp_pdu_parse) writes
// process-wide error buffers when it rejects a message: every caller that
// parses outside a session holds this mutex while it does.
std::mutex& parser_mutex();

}  // namespace trellproto

#endif

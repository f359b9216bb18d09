// Host-side set-up, stop and figures of the SNMP service (SNMPInt is in
// host/snmp_session.h; the settings of a request are in settings.h and
// travel with its CallScope, call_scope.h).
#ifndef TRELL_TRELLPROTO_H
#define TRELL_TRELLPROTO_H

#include <cstdint>

#include "platform/trellproto/call_scope.h"
#include "platform/trellproto/settings.h"

namespace trellproto {

// Number of request messages sent by all sessions since start.
uint64_t request_count();

// Sets up the SNMP library once per process; sessions call it themselves.
// Reads no configuration files and loads no MIB modules.
void initialise();

// A function initialise() runs to route the library's own messages; without
// one they are switched off.  The session library registers the bridge to
// our log (bridge_library_log) when it is loaded.
void set_library_log_setup(void (*setup)());

// Makes request_stop() able to wake requests in flight; call it before
// installing a signal handler that calls request_stop().
void prepare_stop();

// Ends every request in flight at once and makes every later request fail
// without being sent.  Safe to call from a signal handler.  There is no
// way back.
void request_stop();
bool stop_requested();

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

// While set on the calling thread, the library's messages from that thread
// are dropped: the SNMPv3 receiver counts and logs what it turns away
// itself, without the user names the library's lines hold.
void quiet_library_log(bool quiet);
bool library_log_quiet();

}  // namespace trellproto

#endif

// Host-side settings and figures of the SNMP service (SNMPInt is in
// host/snmp_session.h).
#ifndef TRELL_TRELLPROTO_H
#define TRELL_TRELLPROTO_H

#include <cstdint>
#include <mutex>
#include <string>

namespace trellproto {

// SNMP version of the sessions opened from now on: 1 or 2 (v2c, the
// default).  False for any other value.
bool set_version(int version);

// The request policy of sessions opened from now on: each attempt waits
// `attempt_ms` and a request is sent `retries` more times after the first.
// 0 (or -1 for retries) keeps what the caller of open() asks for: its
// budget shared among its attempts.
void set_request_policy(long attempt_ms, int retries);

// Read-ahead (default on, SNMP v2c only): when the module walks a table
// (a GETNEXT on a column, then a GET of that row's columns), the next rows
// of the same columns are fetched with one GETBULK and the module's next
// GETNEXTs and GETs are answered from it.  An answer that is not what those
// requests would get (an error, an object that does not move forward, an
// exception, a type the GET did not give) drops read-ahead for that table;
// an agent that does not answer GETBULK loses it for the whole request.
// The answers are the same as without it.
void set_bulk(bool enabled);
bool bulk();

// The answer cache (default on): within one CallScope, the sessions to one
// agent with one community share what it answered, so a GET or GETNEXT
// already answered (or fetched by read-ahead) is not sent again.  A
// session's first request always goes to the agent.
void set_answer_cache(bool enabled);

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

// What the requests made on the constructing thread while it lives saw:
// the host opens one around each configuration request.  Within it, an
// agent that let a whole request budget pass without an answer gets a
// single attempt per request until it answers again.  Scopes do not nest.
class CallScope {
  public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // Request messages sent.
    uint64_t requests() const;

    // The first failure, as one line a person can read ("no response from
    // 127.0.0.1:9 after 15.0 s (agent down or wrong community)", "unknown
    // host nosuch.invalid"), or "" when every request was answered.
    std::string failure() const;

    struct State;

  private:
    State* _state;
};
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

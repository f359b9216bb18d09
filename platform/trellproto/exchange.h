// Inside the session library: one net-snmp session with one agent, and the
// one place that sends a request, waits for it and reads the answer's
// error-status.
#ifndef TRELL_TRELLPROTO_EXCHANGE_H
#define TRELL_TRELLPROTO_EXCHANGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/trellproto/answer_store.h"
#include "platform/trellproto/pace.h"
#include "platform/trellproto/settings.h"
#include "platform/trellproto/varbind.h"

namespace trellproto {

// Releases a PDU of the SNMP library.
struct PduFree {
    void operator()(netsnmp_pdu* pdu) const;
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduFree>;

// How one exchange ended.
enum class Outcome {
    Answered,    // an answer with error-status noError
    TooBig,      // an answer with error-status tooBig
    NoSuchName,  // a v1 answer with noSuchName naming one of its bindings
    Error,       // an answer with any other error-status
    NoResponse,  // no answer after every attempt
    Failed,      // not sent, or not waited for
    Stopped,     // ended by a stop, or not sent after one
    Report,      // SNMPv3: a report instead of an answer (its kind: usm_session.h)
};

struct Reply {
    Outcome outcome = Outcome::Failed;
    Pdu answer;                // the answer, when one arrived
    std::size_t errindex = 0;  // for NoSuchName: the binding named, from 0
};

// One request on its way: its attempts (each with a request id of its
// own, so that a late answer to an earlier attempt still counts and its
// round trip is known), their deadlines and the answer.
struct Flight {
    using Clock = std::chrono::steady_clock;
    Pdu request;              // kept for the attempts after the first
    bool read_ahead = false;  // the library's own request
    int attempts = 1;         // attempts in all
    long ceiling_us = 0;      // the longest one attempt waits
    long budget_us = 0;       // all attempts together: the last has what remains
    std::size_t asked = 0;    // bindings asked
    // Requests already in flight to the agent when this one was started:
    // its answer may wait behind theirs, and each attempt waits longer.
    std::size_t queued = 0;
    unsigned epoch = 0;           // the pace's epoch when the last attempt was sent
    uint64_t answers_before = 0;  // the exchange's answers_seen() when it started
    int sent = 0;                 // attempts sent
    std::vector<int> reqids;
    std::vector<Clock::time_point> sent_at;
    Clock::time_point started{};
    Clock::time_point deadline{};  // of the attempt sent last
    bool done = false;
    bool stopped = false;
    bool timed_out = false;  // an attempt's time ran out
    bool fast = false;       // answered about as fast as the round trips before
    Pdu response;
};

class Exchange {
  public:
    Exchange() = default;
    ~Exchange();  // closes the session
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Opens a session to `agent` with read community `community`.  Each
    // attempt waits settings.attempt_ms, or else budget_ms / attempts; a
    // request is sent settings.retries more times, or else attempts - 1.
    // Over SNMPv3 the session uses settings.security and sends no
    // community, and the agent's engine ID, unless given or found by an
    // earlier session of the scope, is discovered first with one request.
    // Once round trips were timed, an attempt waits what they say (Pace),
    // and the last attempt of a request what remains of its budget.
    // False, with the reason kept as the scope's failure, when the session
    // cannot be opened.
    bool open(const std::string& agent, const std::string& community, const Settings& settings,
              int attempts, long budget_ms);
    void close();
    bool is_open() const { return _handle != nullptr; }

    const std::string& agent() const { return _agent; }
    bool version1() const { return _version1; }

    // True for a version 3 session.
    bool version3() const { return _v3; }

    // True while this agent let a whole budget pass without an answer: in
    // the current scope, or by this session's own record without one.
    bool agent_silent() const;

    // The pace of this agent: the current scope's, or this session's own.
    Pace& pace();

    // Sends `request` and waits for its answer, its timeout or a stop.  An
    // agent that let a whole budget pass unanswered gets one attempt per
    // request until it answers again.  A read-ahead request is the
    // library's own: it gets at most three attempts, and its failures are
    // neither reported nor make the agent count as silent.
    Reply send(Pdu request, bool read_ahead);

    // The same in steps, for several requests in flight at once: start()
    // sends the first attempt (false when it could not be sent), wait_any()
    // waits until one of `flights` is done (answered, or out of attempts),
    // sending the next attempt of those whose time ran out (false at a
    // stop), finish() reads the outcome, forget() drops a flight still in
    // flight (its late answer is ignored).
    bool start(Flight* flight, Pdu request, bool read_ahead);
    bool wait_any(const std::vector<Flight*>& flights);
    Reply finish(Flight* flight);
    void forget(Flight* flight);

    // Sends names[begin, end) as one GET or GETNEXT (`command`) and appends
    // the converted answer, one binding per name, to `out`.  A GET answered
    // tooBig is split in halves, down to single bindings.  A v1 agent's
    // noSuchName is read as the v2c exception it stands for:
    // noSuchInstance for that binding of a GET (the rest is asked again),
    // endOfMibView for a GETNEXT.  False, with the reason kept as the
    // scope's failure, for anything else.
    bool request(int command, const std::vector<OidKey>& names, std::size_t begin, std::size_t end,
                 std::vector<SnmpVarBind>* out);

    // For the library's callback: the answer `pdu` to request `reqid`
    // (null when it timed out).
    void on_answer(int reqid, netsnmp_pdu* pdu);

    // Answers this session received from the agent so far, to any of its
    // requests (a late one too): while it grows, the agent is there.
    uint64_t answers_seen() const { return _answers; }

  private:
    // Takes the SNMP version of `settings` and, for version 3, its
    // security; false, with the reason kept as the scope's failure, when a
    // session to `agent` cannot be opened with them.
    bool take_version(const std::string& agent, const Settings& settings);
    // Takes each attempt's time and the retries (as open() tells), the
    // bindings and requests in flight allowed, and starts the own pace.
    void take_timing(const Settings& settings, int attempts, long budget_ms);
    Reply send_once(Pdu request, bool read_ahead);
    bool discover_engine();
    void set_agent_silent(bool value);
    bool append(const netsnmp_pdu* response, std::size_t expected, std::vector<SnmpVarBind>* out);
    bool send_attempt(Flight* flight);

    void* _handle = nullptr;
    std::string _agent;
    bool _version1 = false;
    long _attempt_us = 1500000;
    int _retries = 9;
    bool _silent = false;  // this session's own record when no scope is open
    bool _v3 = false;
    Settings::Security _security;  // version 3: in effect (usm.h), for reasons
    Pace _own_pace;                // when no scope is open
    int _max_bindings = kDefaultMaxBindings;
    int _max_inflight = kDefaultMaxInflight;
    std::map<int, Flight*> _live;  // request id to its flight
    uint64_t _answers = 0;
};

// A request PDU of `command` asking for each of `names` (values null).
Pdu request_pdu(int command, const std::vector<OidKey>& names);

}  // namespace trellproto

#endif

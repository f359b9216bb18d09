// Inside the session library: one net-snmp session with one agent, and the
// one place that sends a request, waits for it and reads the answer's
// error-status.
#ifndef TRELL_TRELLPROTO_EXCHANGE_H
#define TRELL_TRELLPROTO_EXCHANGE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/trellproto/answer_store.h"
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

    // Sends `request` and waits for its answer, its timeout or a stop.  An
    // agent that let a whole budget pass unanswered gets one attempt per
    // request until it answers again.  A read-ahead request is the
    // library's own: it gets a single attempt, and its failures are neither
    // reported nor make the agent count as silent.
    Reply send(Pdu request, bool read_ahead);

    // Sends names[begin, end) as one GET or GETNEXT (`command`) and appends
    // the converted answer, one binding per name, to `out`.  A GET answered
    // tooBig is split in halves, down to single bindings.  A v1 agent's
    // noSuchName is read as the v2c exception it stands for:
    // noSuchInstance for that binding of a GET (the rest is asked again),
    // endOfMibView for a GETNEXT.  False, with the reason kept as the
    // scope's failure, for anything else.
    bool request(int command, const std::vector<OidKey>& names, std::size_t begin, std::size_t end,
                 std::vector<SnmpVarBind>* out);

    // The state of the one request in flight.
    struct Pending {
        int reqid = 0;
        bool done = false;
        Pdu response;
    };

  private:
    Reply send_once(Pdu request, bool read_ahead);
    bool discover_engine();
    void set_agent_silent(bool value);
    bool append(const netsnmp_pdu* response, std::size_t expected, std::vector<SnmpVarBind>* out);

    void* _handle = nullptr;
    std::string _agent;
    bool _version1 = false;
    long _attempt_us = 1500000;
    int _retries = 9;
    bool _silent = false;  // this session's own record when no scope is open
    Pending _pending;
    bool _v3 = false;
    Settings::Security _security;  // version 3: in effect (usm.h), for reasons
};

// A request PDU of `command` asking for each of `names` (values null).
Pdu request_pdu(int command, const std::vector<OidKey>& names);

}  // namespace trellproto

#endif

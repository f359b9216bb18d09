// What the SNMP sessions of one configuration request share: its settings,
// its figures and what the agents answered.
#ifndef TRELL_TRELLPROTO_CALL_SCOPE_H
#define TRELL_TRELLPROTO_CALL_SCOPE_H

#include <cstdint>
#include <string>

#include "platform/trellproto/settings.h"

namespace trellproto {

// The requests made on the constructing thread while it lives: the host
// opens one around each configuration request.  Sessions opened on that
// thread meanwhile use its settings; sessions opened without a scope use
// the default Settings.  Within it, an agent that let a whole request
// budget pass without an answer gets a single attempt per request until it
// answers again.  Scopes do not nest.
class CallScope {
  public:
    // A scope with the default Settings.
    CallScope();
    explicit CallScope(const Settings& settings);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The settings its sessions are opened with.
    const Settings& settings() const;

    // Requests made, each once whatever its attempts.
    uint64_t requests() const;

    // Request messages sent: every attempt of every request, what the
    // wire carried.
    uint64_t messages() const;

    // The work of the answer stores of this scope (one per agent and
    // community): the objects whose value they hold, the searches by OID
    // made to answer requests (a walk's next row, found from the row
    // before, makes none) and the bindings answered from them.
    struct AnswerWork {
        uint64_t objects = 0;
        uint64_t searches = 0;
        uint64_t answered = 0;
    };
    AnswerWork answer_work() const;

    // The first failure, as one line a person can read ("no response from
    // 127.0.0.1:9 after 15.0 s (agent down or wrong community)", "unknown
    // host nosuch.invalid"), or "" when every request was answered.
    std::string failure() const;

    struct State;

  private:
    State* _state;
};

}  // namespace trellproto

#endif

// Inside the session library: the state behind a CallScope, and the scope
// of the calling thread.
#ifndef TRELL_TRELLPROTO_SCOPE_STATE_H
#define TRELL_TRELLPROTO_SCOPE_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/trellproto/answer_store.h"
#include "platform/trellproto/call_scope.h"
#include "platform/trellproto/pace.h"
#include "platform/trellproto/usm_session.h"

namespace trellproto {

struct CallScope::State {
    Settings settings;
    uint64_t serial = 0;  // this scope's own number: no two scopes share one
    uint64_t requests = 0;
    uint64_t messages = 0;  // every attempt of every request
    std::string failure;
    // Agents that let a whole request budget pass without an answer; until
    // one answers again their requests get a single attempt.
    std::map<std::string, bool> silent;
    // What each agent (with one community and answer key) answered: the
    // sessions of one request share it.
    std::map<std::string, std::shared_ptr<AnswerStore>> answers;

    // ---- SNMPv3
    // The passphrases' keys, made once for the request's sessions, and the
    // engine ID each agent told: later sessions to it skip the discovery.
    UsmKeys usm_keys;
    std::map<std::string, std::string> engine_ids;
    // The pace of each agent (round trips, the read-ahead window, what it
    // fits, whether it is read with GETBULK).
    std::map<std::string, Pace> paces;
};

// The scope open on the calling thread, or null.
CallScope::State* current_scope();

// Keeps `reason` as the current scope's failure unless it has one.
void note_failure(const std::string& reason);

}  // namespace trellproto

#endif

/*
 * Keeps one current scope state per thread: the constructor installs it, current_scope hands it to
 * code on that thread (null without a scope), and the destructor withdraws it. The accessors read
 * the figures and answers gathered in that state.
 */
#include "platform/trellproto/call_scope.h"

#include <atomic>

#include "platform/trellproto/scope_state.h"

namespace {

thread_local trellproto::CallScope::State* t_scope = nullptr;
std::atomic<uint64_t> g_scopes{0};

}  // namespace

namespace trellproto {

CallScope::State* current_scope() {
    return t_scope;
}

void note_failure(const std::string& reason) {
    // Only the first non-empty reason is kept; without a scope the call does nothing.
    if (t_scope != nullptr && t_scope->failure.empty()) t_scope->failure = reason;
}

CallScope::CallScope() : CallScope(Settings{}) {}

CallScope::CallScope(const Settings& settings) : _state(new State) {
    _state->settings = settings;
    _state->serial = ++g_scopes;
    t_scope = _state;
}

CallScope::~CallScope() {
    // Withdrawn before the delete, so current_scope does not hand out a freed state.
    if (t_scope == _state) t_scope = nullptr;
    delete _state;
}

const Settings& CallScope::settings() const {
    return _state->settings;
}

uint64_t CallScope::requests() const {
    return _state->requests;
}

uint64_t CallScope::messages() const {
    return _state->messages;
}

CallScope::AnswerWork CallScope::answer_work() const {
    AnswerWork work;
    for (const auto& [key, store] : _state->answers) {
        (void)key;
        if (!store) continue;
        work.objects += store->values();
        work.searches += store->searches();
        work.answered += store->answered();
    }
    return work;
}

std::string CallScope::failure() const {
    return _state->failure;
}

}  // namespace trellproto

// The net-snmp request pattern, once: a PDU sent asynchronously and waited
// for here (so that a stop ends it at once), its timeout, its answer's
// error-status read, and every PDU freed on every path.
#include "platform/trellproto/exchange.h"

#include <netdb.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/trellproto/peer_address.h"
#include "platform/trellproto/scope_state.h"
#include "platform/trellproto/stop.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/usm.h"
#include "platform/trellproto/usm_session.h"

namespace {

// Requests of the whole process. Scopes are per thread, so threads may count here at the same
// time: hence the atomic.
std::atomic<uint64_t> g_requests{0};

// Holds net-snmp's SNMPv3 lock (usm_session.h) for a version 3 session.
class UsmLock {
  public:
    // The lock is built unlocked and taken only for version 3, so other sessions never wait on the
    // mutex. The destructor releases it only when it is held.
    explicit UsmLock(bool v3) : _lock(trellproto::usm_mutex(), std::defer_lock) {
        if (v3) _lock.lock();
    }

  private:
    std::unique_lock<std::mutex> _lock;
};

// Runs inside the library calls that wait_any() makes, on the waiting thread. The magic pointer is
// the Exchange that send_attempt() passed. Returning 1 tells the library that the event is dealt
// with.
int on_response(int operation, netsnmp_session* /*session*/, int reqid, netsnmp_pdu* pdu,
                void* magic) {
    // A retransmission or a connection is reported too; the library sends
    // no retransmissions of its own here (each attempt is a request).
    if (operation == NETSNMP_CALLBACK_OP_RESEND || operation == NETSNMP_CALLBACK_OP_CONNECT)
        return 1;
    auto* exchange = static_cast<trellproto::Exchange*>(magic);
    // An SNMPv3 agent's report comes as a security error, with the report.
    const bool delivered = (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE ||
                            operation == NETSNMP_CALLBACK_OP_SEC_ERROR) &&
                           pdu != nullptr;
    // Anything but a delivered message goes on as null, which on_answer() ignores: whether an
    // attempt has timed out is decided in wait_any(), by the flight's own deadline.
    exchange->on_answer(reqid, delivered ? pdu : nullptr);
    return 1;
}

// Used only to word a failure once opening has failed. The lookup blocks, and its result list is
// freed here since only the return code matters.
bool host_resolves(const std::string& host) {
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, nullptr, &found);
    if (found != nullptr) freeaddrinfo(found);
    return rc == 0;
}

std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
}

// An answer binding of the exception `type` for the name asked.
bool append_exception(const trellproto::OidKey& name, uint8_t type, std::vector<SnmpVarBind>* out) {
    SnmpVarBind b;
    std::memset(&b, 0, sizeof b);
    // One element more than the name needs, so that an empty name still gets a real block and null
    // can only mean out of memory. The block goes into `out` with the binding; on failure `out` is
    // unchanged.
    b.name.ids = static_cast<uint32_t*>(std::calloc(name.size() + 1, sizeof(uint32_t)));
    if (b.name.ids == nullptr) return false;
    for (std::size_t k = 0; k < name.size(); ++k) b.name.ids[k] = static_cast<uint32_t>(name[k]);
    b.name.idLength = static_cast<uint32_t>(name.size());
    b.value.asnType = type;
    out->push_back(b);
    return true;
}

// The answer `pdu` the library delivered, as a PDU of our own: its header
// copied, its bindings taken over (the library frees what is left of
// `pdu` once the callback returns), so that no binding is copied.
netsnmp_pdu* take_answer(netsnmp_pdu* pdu) {
    netsnmp_variable_list* bindings = pdu->variables;
    pdu->variables = nullptr;
    netsnmp_pdu* copy = snmp_clone_pdu(pdu);
    if (copy == nullptr) {
        pdu->variables = bindings;
        return snmp_clone_pdu(pdu);
    }
    copy->variables = bindings;
    return copy;
}

}  // namespace

namespace trellproto {

uint64_t request_count() {
    return g_requests.load();
}

void PduFree::operator()(netsnmp_pdu* pdu) const {
    if (pdu != nullptr) snmp_free_pdu(pdu);
}

// Bindings keep the order of `names`, and request() relies on that when it maps an error index
// back to a name. Each name is widened to the library's oid type in a temporary, which the library
// copies. The result is null when no PDU could be created.
Pdu request_pdu(int command, const std::vector<OidKey>& names) {
    Pdu pdu(snmp_pdu_create(command));
    if (!pdu) return pdu;
    for (const auto& name : names) {
        const std::vector<oid> id(name.begin(), name.end());
        snmp_add_null_var(pdu.get(), id.data(), id.size());
    }
    return pdu;
}

Exchange::~Exchange() {
    close();
}

namespace {

// Sets the version 3 fields of `session` by `security`, with the engine
// ID an earlier session of the scope found for `agent`; false, with the
// reason kept as the scope's failure, when they cannot be set.
bool fill_v3_session(netsnmp_session* session, const std::string& agent,
                     const Settings::Security& security, UsmFields* fields) {
    CallScope::State* scope = current_scope();
    UsmKeys own;
    std::string engine_id, why;
    if (scope != nullptr) {
        const auto known = scope->engine_ids.find(agent);
        if (known != scope->engine_ids.end()) engine_id = known->second;
    }
    if (!fill_usm_session(session, security, engine_id, scope != nullptr ? &scope->usm_keys : &own,
                          fields, &why)) {
        note_failure("cannot open a session to " + agent + ": " + why);
        return false;
    }
    return true;
}

// Keeps as the scope's failure why the library could not open a session
// to `agent` (`saved_errno` its errno then): an address it does not take,
// a host that does not resolve, or the system's reason.
void note_unreachable(const std::string& agent, int saved_errno) {
    PeerAddress address;
    std::string line;
    PeerProblem problem = PeerProblem::None;
    // The forms net-snmp takes, a bare IPv6 address among them.
    PeerForm form = PeerForm::agent();
    form.bare_ipv6 = true;
    if (!parse_peer_address(agent, form, &address, &line, &problem)) {
        note_failure("cannot reach " + agent + ": " + problem_text(problem));
    } else if (!host_resolves(address.host)) {
        note_failure("unknown host " + address.host);
    } else {
        note_failure("cannot reach " + agent + ": " +
                     (saved_errno != 0 ? std::strerror(saved_errno) : "cannot open"));
    }
}

}  // namespace

bool Exchange::take_version(const std::string& agent, const Settings& settings) {
    if (!settings.valid()) {
        note_failure("cannot open a session to " + agent + ": SNMP version " +
                     std::to_string(settings.version) + " is not supported");
        return false;
    }
    _v3 = settings.version == 3;
    if (_v3) {
        const std::string problem = security_problem(settings.security);
        if (!problem.empty()) {
            note_failure("cannot open a session to " + agent + ": " + problem);
            return false;
        }
        _security = effective_security(settings.security);
    }
    return true;
}

void Exchange::take_timing(const Settings& settings, int attempts, long budget_ms) {
    if (attempts < 1) attempts = 1;
    if (budget_ms < 1) budget_ms = 1;
    // The caller's budget in its attempts, unless the settings say otherwise.
    _attempt_us =
        settings.attempt_ms > 0 ? settings.attempt_ms * 1000L : budget_ms * 1000L / attempts;
    _retries = settings.retries >= 0 ? settings.retries : attempts - 1;
    _max_bindings = settings.max_bindings;
    _max_inflight = settings.max_inflight;
    _own_pace = Pace{};
    _own_pace.configure(_max_bindings, _max_inflight);
}

bool Exchange::open(const std::string& agent, const std::string& community,
                    const Settings& settings, int attempts, long budget_ms) {
    initialise();
    close();
    _agent = agent;
    if (!take_version(agent, settings)) return false;
    netsnmp_session session;
    snmp_sess_init(&session);
    std::string peer = agent;
    session.peername = &peer[0];
    session.version = settings.version == 1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    _version1 = session.version == SNMP_VERSION_1;
    // Over SNMPv3 the community is only the caller's label: it is not sent.
    std::string secret = _v3 ? std::string() : community;
    session.community = reinterpret_cast<u_char*>(&secret[0]);
    session.community_len = secret.size();
    take_timing(settings, attempts, budget_ms);
    session.retries = 0;  // each attempt is sent as a request of its own
    session.timeout = _attempt_us;
    UsmFields fields;
    if (_v3 && !fill_v3_session(&session, agent, settings.security, &fields)) return false;
    {
        UsmLock lock(_v3);
        _handle = snmp_sess_open(&session);  // copies what it keeps
    }
    std::fill(secret.begin(), secret.end(), '\0');
    std::memset(session.securityAuthKey, 0, sizeof session.securityAuthKey);
    std::memset(session.securityPrivKey, 0, sizeof session.securityPrivKey);
    if (_handle != nullptr) {
        // The library clears the flag once opened, and would then probe,
        // waiting, within a send.
        if (_v3) snmp_sess_session(_handle)->flags |= SNMP_FLAGS_DONT_PROBE;
        if (!_v3 || discover_engine()) return true;
        close();
        return false;
    }
    note_unreachable(agent, errno);
    return false;
}

// May be called repeatedly; the destructor and open() both do. Flights belong to their callers, so
// they are not freed but marked done without a response, which finish() reports as NoResponse.
void Exchange::close() {
    if (_handle != nullptr) {
        UsmLock lock(_v3);
        snmp_sess_close(_handle);
        _handle = nullptr;
    }
    for (auto& [reqid, flight] : _live) {
        (void)reqid;
        flight->done = true;
    }
    _live.clear();
}

Pace& Exchange::pace() {
    CallScope::State* scope = current_scope();
    if (scope == nullptr) return _own_pace;
    // An existing entry is left as it is, so what one session learned about an agent serves the
    // next one in the scope; only a new entry is configured. The key is the agent text as given,
    // so two spellings of one host have a pace each.
    auto [it, fresh] = scope->paces.try_emplace(_agent);
    if (fresh) it->second.configure(scope->settings.max_bindings, scope->settings.max_inflight);
    return it->second;
}

// The agent's engine ID, told by its report to a probe unless known (given
// with -e, or told to an earlier session of the scope), and then the user
// with keys localized for it.
bool Exchange::discover_engine() {
    netsnmp_session* ss = snmp_sess_session(_handle);
    if (ss->securityEngineIDLen == 0) {
        Pdu probe;
        {
            // Held only while the probe is built. send_once() takes the same mutex when it sends
            // and reads, and as it is not recursive, keeping it here would deadlock.
            UsmLock lock(true);
            probe.reset(engine_probe_pdu());
        }
        // Goes through send_once() and not send(), because a report is the expected answer here:
        // it carries the engine ID. Any other outcome but a plain answer ends the discovery.
        const Reply reply = send_once(std::move(probe), false);
        if (reply.outcome != Outcome::Report && reply.outcome != Outcome::Answered) return false;
        const netsnmp_pdu* told = reply.answer.get();
        // Checked again, since the session may have got its engine ID while the answer was read.
        // The context engine ID takes the same value unless it was set already.
        if (ss->securityEngineIDLen == 0 && told->securityEngineIDLen > 0) {
            UsmLock lock(true);
            snmpv3_clone_engineID(&ss->securityEngineID, &ss->securityEngineIDLen,
                                  told->securityEngineID, told->securityEngineIDLen);
            if (ss->contextEngineIDLen == 0) {
                snmpv3_clone_engineID(&ss->contextEngineID, &ss->contextEngineIDLen,
                                      told->securityEngineID, told->securityEngineIDLen);
            }
        }
        if (ss->securityEngineIDLen == 0) {
            note_failure(_agent + " did not tell its SNMPv3 engine ID");
            return false;
        }
        // Kept under the agent's text, where open() looks it up for the next session of the scope.
        if (CallScope::State* scope = current_scope()) {
            scope->engine_ids[_agent].assign(reinterpret_cast<const char*>(ss->securityEngineID),
                                             ss->securityEngineIDLen);
        }
    }
    UsmLock lock(true);
    if (!add_usm_user(ss)) {
        note_failure("cannot set up the SNMPv3 user " + _security.name + " for " + _agent);
        return false;
    }
    return true;
}

// Within a scope the mark belongs to the agent, so another session to it also starts with a single
// attempt; without one it stays with this Exchange. An agent with no entry yet counts as
// answering.
bool Exchange::agent_silent() const {
    const CallScope::State* scope = current_scope();
    if (scope == nullptr) return _silent;
    auto it = scope->silent.find(_agent);
    return it != scope->silent.end() && it->second;
}

void Exchange::set_agent_silent(bool value) {
    CallScope::State* scope = current_scope();
    if (scope == nullptr) {
        _silent = value;
    } else {
        scope->silent[_agent] = value;
    }
}

bool Exchange::start(Flight* f, Pdu request, bool read_ahead) {
    if (!request || _handle == nullptr) return false;
    f->asked = 0;
    for (auto* v = request->variables; v != nullptr; v = v->next_variable) ++f->asked;
    f->request = std::move(request);
    f->read_ahead = read_ahead;
    const bool single = agent_silent();
    f->attempts = single ? 1 : read_ahead ? std::min(_retries + 1, 3) : _retries + 1;
    f->ceiling_us = _attempt_us;
    const Pace& p = pace();
    if (read_ahead) {
        f->budget_us = 0;
        for (int j = 0; j < f->attempts; ++j) f->budget_us += p.attempt_us(j, _attempt_us);
    } else {
        f->budget_us = _attempt_us * f->attempts;
    }
    f->started = Flight::Clock::now();
    f->answers_before = _answers;
    if (CallScope::State* scope = current_scope()) ++scope->requests;
    return send_attempt(f);
}

bool Exchange::send_attempt(Flight* f) {
    const auto now = Flight::Clock::now();
    const long spent =
        std::chrono::duration_cast<std::chrono::microseconds>(now - f->started).count();
    const long remaining = std::max(0L, f->budget_us - spent);
    long wait = pace().attempt_us(f->sent, f->ceiling_us);
    // Behind requests in flight an answer waits for theirs: an eighth more
    // for each (up to the caller's time per attempt).
    if (f->queued > 0 && pace().timed())
        wait = std::min<long>(
            f->ceiling_us,
            wait + wait * static_cast<long>(std::min<std::size_t>(f->queued, 64)) / 8);
    // The last attempt of the module's request has what remains of its
    // budget: an agent that needs a while to recover still gets it.
    if (!f->read_ahead && f->sent == f->attempts - 1) wait = std::max(wait, remaining);
    wait = std::max(1000L, std::min(wait, std::max(remaining, 1000L)));
    netsnmp_pdu* copy = snmp_clone_pdu(f->request.get());
    if (copy == nullptr) return false;
    netsnmp_session* ss = snmp_sess_session(_handle);
    ss->retries = 0;
    // The library keeps listening for this attempt's answer until the whole
    // request is over: a late answer to an earlier attempt still counts.
    ss->timeout = std::max(wait, remaining) + 1000;
    int reqid = 0;
    {
        UsmLock lock(_v3);
        reqid = snmp_sess_async_send(_handle, copy, on_response, this);
    }
    if (reqid == 0) {
        snmp_free_pdu(copy);
        return false;
    }
    // Each attempt is a request message on the wire, and counts as one.
    ++g_requests;
    if (CallScope::State* scope = current_scope()) ++scope->messages;
    f->reqids.push_back(reqid);
    f->sent_at.push_back(now);
    f->deadline = now + std::chrono::microseconds(wait);
    f->epoch = pace().epoch();
    ++f->sent;
    _live[reqid] = f;
    return true;
}

void Exchange::on_answer(int reqid, netsnmp_pdu* pdu) {
    auto it = _live.find(reqid);
    // A report to a request the agent could not read (not decrypted) has no
    // request-id: the library matched it to a request of this session by
    // its message-id.
    if (it == _live.end() && reqid == 0 && pdu != nullptr && pdu->command == SNMP_MSG_REPORT)
        it = _live.begin();
    if (pdu != nullptr) ++_answers;
    if (it == _live.end() || pdu == nullptr) return;
    Flight* f = it->second;
    if (f->done) return;
    const auto now = Flight::Clock::now();
    for (std::size_t i = 0; i < f->reqids.size(); ++i) {
        if (f->reqids[i] != reqid) continue;
        const long us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - f->sent_at[i]).count();
        f->fast = pace().sample(us);
    }
    f->response.reset(take_answer(pdu));
    f->done = true;
    forget(f);
}

// Must be called before an unfinished flight is destroyed, or _live would keep a dangling pointer.
// An id that by now belongs to another flight is left alone.
void Exchange::forget(Flight* f) {
    for (int reqid : f->reqids) {
        auto it = _live.find(reqid);
        if (it != _live.end() && it->second == f) _live.erase(it);
    }
}

// Returns true as soon as one or more of the flights are done, with or without an answer; the
// others stay in flight. After false, for a stop or a failed select, the flights are still in
// _live and the caller has to forget them.
bool Exchange::wait_any(const std::vector<Flight*>& flights) {
    const int wake_fd = stop_wake_fd();
    for (;;) {
        if (stop_requested()) {
            for (Flight* f : flights) f->stopped = true;
            return false;
        }
        const auto now = Flight::Clock::now();
        bool any = false;
        auto next = now + std::chrono::hours(1);
        for (Flight* f : flights) {
            // A passed deadline ends one attempt, not yet the request: another is sent while
            // attempts and budget last, and the flight then waits for its new deadline. If none
            // can be sent, it is done without a response.
            if (!f->done && now >= f->deadline) {
                f->timed_out = true;
                pace().halve_for(f->epoch);
                const long spent =
                    std::chrono::duration_cast<std::chrono::microseconds>(now - f->started).count();
                if (f->sent >= f->attempts || spent >= f->budget_us || !send_attempt(f)) {
                    f->done = true;
                    forget(f);
                }
            }
            if (f->done) {
                any = true;
            } else {
                next = std::min(next, f->deadline);
            }
        }
        if (any) return true;
        fd_set fds;
        FD_ZERO(&fds);
        int numfds = 0;
        int block = 1;
        struct timeval tv = {0, 0};
        snmp_sess_select_info(_handle, &numfds, &fds, &tv, &block);
        const long until = std::max<long>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(next - now).count());
        struct timeval ours = {until / 1000000, until % 1000000};
        // The library's own timeout is used only when it has one and it comes before the nearest
        // deadline. A deadline 2,500,000 us away becomes 2 s and 500,000 us.
        if (block || timercmp(&ours, &tv, <)) tv = ours;
        // Watching this descriptor lets a stop end the select early. When there is none, a stop is
        // noticed the next time round the loop.
        if (wake_fd >= 0) {
            FD_SET(wake_fd, &fds);
            if (wake_fd >= numfds) numfds = wake_fd + 1;
        }
        const int n = select(numfds, &fds, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            // True when every flight waited for is a read-ahead. The module did not ask for those,
            // so their trouble is not noted as a failure of the scope.
            bool library = true;
            for (Flight* f : flights) library = library && f->read_ahead;
            if (!library) note_failure("cannot wait for " + _agent + ": " + std::strerror(errno));
            return false;
        }
        if (wake_fd >= 0 && FD_ISSET(wake_fd, &fds)) {
            for (Flight* f : flights) f->stopped = true;
            return false;
        }
        // on_answer() runs within these calls with the mutex held, so it must not take it again. A
        // read may also complete a live flight that is not in `flights`; the next wait for that
        // one returns at once.
        UsmLock lock(_v3);
        if (n > 0) {
            snmp_sess_read(_handle, &fds);
        } else {
            snmp_sess_timeout(_handle);
        }
    }
}

// A stop wins even over an answer that has arrived. The response is moved out, so finishing the
// same flight twice gives NoResponse the second time.
Reply Exchange::finish(Flight* f) {
    Reply reply;
    if (f->stopped || stop_requested()) {
        reply.outcome = Outcome::Stopped;
        return reply;
    }
    if (!f->done) return reply;
    if (!f->response) {
        reply.outcome = Outcome::NoResponse;
        return reply;
    }
    reply.answer = std::move(f->response);
    const netsnmp_pdu& answer = *reply.answer;
    if (answer.command == SNMP_MSG_REPORT) {
        reply.outcome = Outcome::Report;
    } else if (answer.errstat == SNMP_ERR_NOERROR) {
        reply.outcome = Outcome::Answered;
    } else if (answer.errstat == SNMP_ERR_TOOBIG) {
        reply.outcome = Outcome::TooBig;
    } else if (answer.errstat == SNMP_ERR_NOSUCHNAME && answer.version == SNMP_VERSION_1 &&
               answer.errindex >= 1 && static_cast<std::size_t>(answer.errindex) <= f->asked) {
        reply.outcome = Outcome::NoSuchName;
        // The agent counts bindings from 1, so its 3 becomes 2 here. The range was checked above,
        // because request() uses this value as an index into its names without checking again; an
        // index out of range is reported as Error instead.
        reply.errindex = static_cast<std::size_t>(answer.errindex - 1);
    } else {
        reply.outcome = Outcome::Error;
    }
    return reply;
}

Reply Exchange::send(Pdu request, bool read_ahead) {
    if (!_v3 || !request) return send_once(std::move(request), read_ahead);
    // The first request to an engine whose clock is not known yet is
    // reported outside the time window; the report sets the clock.
    Pdu again(snmp_clone_pdu(request.get()));
    Reply reply = send_once(std::move(request), read_ahead);
    if (reply.outcome == Outcome::Report && again &&
        report_kind(reply.answer.get()) == SNMPERR_NOT_IN_TIME_WINDOW) {
        // The clone still carries the ids of the first request, so it gets new ones. It is sent
        // again only once: a second report goes to the caller as it is.
        again->reqid = snmp_get_next_reqid();
        again->msgid = snmp_get_next_msgid();
        reply = send_once(std::move(again), read_ahead);
    }
    return reply;
}

Reply Exchange::send_once(Pdu request, bool read_ahead) {
    Reply reply;
    if (stop_requested() || !request) {
        reply.outcome = request ? Outcome::Stopped : Outcome::Failed;
        return reply;
    }
    // Read before the request, as the outcome may change it. An agent already marked silent is not
    // noted as a failure again.
    const bool single = agent_silent();
    Flight flight;
    if (!start(&flight, std::move(request), read_ahead)) {
        if (read_ahead) return reply;
        int liberr = 0, syserr = 0;
        char* text = nullptr;
        snmp_sess_error(_handle, &liberr, &syserr, &text);
        note_failure("cannot send to " + _agent + ": " + (text != nullptr ? text : "error"));
        std::free(text);
        return reply;
    }
    while (!flight.done) {
        if (!wait_any({&flight})) {
            // The flight is a local variable, so it has to leave _live before this function
            // returns.
            forget(&flight);
            if (flight.stopped) reply.outcome = Outcome::Stopped;
            return reply;
        }
    }
    reply = finish(&flight);
    if (reply.outcome == Outcome::NoResponse) {
        // Only a request with its full attempts can mark the agent silent. A read-ahead may have
        // had a shorter budget, so its silence proves less.
        if (!single && !read_ahead) {
            const double spent =
                std::chrono::duration<double>(Flight::Clock::now() - flight.started).count();
            note_failure("no response from " + _agent + " after " + seconds_text(spent) +
                         (!_v3 ? " (agent down or wrong community)"
                          : _security.level == SNMP_SEC_LEVEL_AUTHPRIV
                              ? " (agent down, or a wrong privacy passphrase or protocol)"
                              : " (agent down or not answering SNMPv3)"));
            set_agent_silent(true);
        }
        return reply;
    }
    // Any answer clears the mark, an error status or a report included, since it shows that the
    // agent is there.
    if (reply.outcome != Outcome::Stopped) set_agent_silent(false);
    return reply;
}

// Works on the names from `begin` up to but not including `end`, and appends one binding for each,
// in their order. The calls it makes on smaller ranges share `out`, so after a failure it may hold
// the answers of earlier ranges.
bool Exchange::request(int command, const std::vector<OidKey>& names, std::size_t begin,
                       std::size_t end, std::vector<SnmpVarBind>* out) {
    if (stop_requested()) return false;
    Pdu pdu = request_pdu(command, std::vector<OidKey>(names.begin() + begin, names.begin() + end));
    if (!pdu) return false;
    const Reply reply = send(std::move(pdu), false);
    switch (reply.outcome) {
        case Outcome::Answered:
            return append(reply.answer.get(), end - begin, out);
        case Outcome::TooBig:
            if (command == SNMP_MSG_GET && end - begin > 1) {
                // Five names split into 2 and 3, the first part asked first to keep the order. A
                // part that is still too big is split again, down to a single name.
                const std::size_t mid = begin + (end - begin) / 2;
                return request(command, names, begin, mid, out) &&
                       request(command, names, mid, end, out);
            }
            note_failure(_agent + " answered tooBig for a single binding");
            return false;
        case Outcome::NoSuchName:
            // SNMPv1 has no endOfMibView and answers noSuchName past its last object, so the
            // binding a later version would send is made here.
            if (command == SNMP_MSG_GETNEXT && end - begin == 1) {
                return append_exception(names[begin], ASNTYPE_ENDOFMIBVIEW, out);
            }
            if (command == SNMP_MSG_GET) {
                // SNMPv1 refuses the whole GET for one missing object. With names 0 to 4 and index
                // 2, names 0 and 1 are asked again, name 2 gets the exception, then 3 and 4 are
                // asked. Each call has fewer names, so this ends.
                const std::size_t at = begin + reply.errindex;
                return (at == begin || request(command, names, begin, at, out)) &&
                       append_exception(names[at], ASNTYPE_NOSUCHINSTANCE, out) &&
                       (at + 1 == end || request(command, names, at + 1, end, out));
            }
            note_failure(_agent + " answered with error noSuchName");
            return false;
        case Outcome::Error:
            note_failure(
                _agent + " answered with error " +
                snmp_errstring(static_cast<int>(reply.answer->errstat)) +
                (_v3 ? std::string(" to user ") + _security.name + " at level " +
                           security_level_name(_security.level) +
                           (_security.context.empty() ? "" : " in context " + _security.context)
                     : std::string()));
            return false;
        case Outcome::Report:
            note_failure(report_reason(reply.answer.get(), _agent, _security));
            return false;
        default:
            return false;
    }
}

// A well-formed answer has exactly one binding per binding asked.
bool Exchange::append(const netsnmp_pdu* response, std::size_t expected,
                      std::vector<SnmpVarBind>* out) {
    // Counted before anything is converted, so an answer of the wrong length adds nothing to
    // `out`.
    std::size_t count = 0;
    for (auto* v = response->variables; v != nullptr; v = v->next_variable) ++count;
    if (count != expected) {
        note_failure(_agent + " answered " + std::to_string(count) + " bindings for " +
                     std::to_string(expected));
        return false;
    }
    for (auto* v = response->variables; v != nullptr; v = v->next_variable) {
        SnmpVarBind b;
        if (!convert_binding(v, &b)) {
            // Conversion may have stopped half way, so what this binding holds is released. Those
            // before it stay in `out`, which owns each binding from its push_back on.
            release_binding(b);
            note_failure(_agent + " sent an answer that cannot be read");
            return false;
        }
        out->push_back(b);
    }
    return true;
}

}  // namespace trellproto

// SNMPInt on the net-snmp single-session API: one PDU per request, the
// session state owned by this object only.  Requests are sent
// asynchronously and waited for here, so that a stop ends them at once.
#include "host/snmp_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netdb.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/collect_file.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/value_text.h"
#include "platform/trellproto/varbind.h"

namespace {

std::atomic<int> g_version{2};
std::atomic<uint64_t> g_requests{0};
std::atomic<long> g_attempt_ms{0};  // 0: the caller's budget / attempts
std::atomic<int> g_retries{-1};     // -1: the caller's attempts - 1

// Stop: a flag, and a pipe whose read end becomes readable for good, so a
// request waiting in select() wakes at once.
std::atomic<bool> g_stop{false};
int g_stop_pipe[2] = {-1, -1};

thread_local trellproto::CallScope::State* t_scope = nullptr;

}  // namespace

struct trellproto::CallScope::State {
    uint64_t requests = 0;
    std::string failure;
    // Agents that let a whole request budget pass without an answer; until
    // one answers again their requests get a single attempt.
    std::map<std::string, bool> silent;
};

namespace trellproto {

bool set_version(int version) {
    if (version != 1 && version != 2) return false;
    g_version = version;
    return true;
}

void set_request_policy(long attempt_ms, int retries) {
    g_attempt_ms = attempt_ms > 0 ? attempt_ms : 0;
    g_retries = retries >= 0 ? retries : -1;
}

uint64_t request_count() {
    return g_requests.load();
}

void prepare_stop() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe(g_stop_pipe) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
    });
}

void request_stop() {
    g_stop.store(true);
    if (g_stop_pipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
        (void)ignored;
    }
}

bool stop_requested() {
    return g_stop.load();
}

CallScope::CallScope() : _state(new State) {
    t_scope = _state;
}

CallScope::~CallScope() {
    if (t_scope == _state) t_scope = nullptr;
    delete _state;
}

uint64_t CallScope::requests() const {
    return _state->requests;
}

std::string CallScope::failure() const {
    return _state->failure;
}

}  // namespace trellproto

namespace {

enum class Exchange { Answered, NoResponse, Failed, Stopped };

// The state of the one request a session has in flight.
struct Pending {
    int reqid = 0;
    bool done = false;
    bool answered = false;
    netsnmp_pdu* response = nullptr;
};

int on_response(int operation, netsnmp_session* /*session*/, int reqid, netsnmp_pdu* pdu,
                void* magic) {
    auto* pending = static_cast<Pending*>(magic);
    if (reqid != pending->reqid || pending->done) return 1;
    // A retransmission is reported too; the request is still in flight.
    if (operation == NETSNMP_CALLBACK_OP_RESEND || operation == NETSNMP_CALLBACK_OP_CONNECT)
        return 1;
    pending->done = true;
    if (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr) {
        pending->response = snmp_clone_pdu(pdu);
        pending->answered = pending->response != nullptr;
    }
    return 1;
}

// The host part of a peer name: "udp6:[::1]:161" gives "::1", "tcp:a:1" "a".
std::string peer_host(std::string peer) {
    for (const char* transport : {"udp6:", "udpv6:", "udp:", "tcp6:", "tcpv6:", "tcp:"}) {
        if (peer.rfind(transport, 0) == 0) {
            peer = peer.substr(std::strlen(transport));
            break;
        }
    }
    if (!peer.empty() && peer[0] == '[') {
        const auto close = peer.find(']');
        return peer.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const auto colon = peer.find(':');
    if (colon != std::string::npos && peer.find(':', colon + 1) == std::string::npos) {
        return peer.substr(0, colon);  // host:port; more colons is a bare IPv6 address
    }
    return peer;
}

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

}  // namespace

struct SNMPInt::Impl {
    void* handle = nullptr;
    std::string agent;
    long attempt_us = 1500000;
    int retries = 9;
    bool silent = false;  // this session's own record when no scope is open
    Pending pending;
    struct Binding {
        std::vector<oid> id;
        std::string name;
        snmp_formatter_t formatter = nullptr;
    };
    std::vector<Binding> request;
    bool xml = false;
    SnmpVarBindList answer{nullptr, 0};

    void clear_answer() {
        for (uint32_t i = 0; i < answer.len; ++i) trellproto::release_binding(answer.list[i]);
        std::free(answer.list);
        answer = SnmpVarBindList{nullptr, 0};
    }

    void note_failure(const std::string& reason) {
        if (t_scope != nullptr && t_scope->failure.empty()) t_scope->failure = reason;
    }

    bool agent_silent() const {
        if (t_scope == nullptr) return silent;
        auto it = t_scope->silent.find(agent);
        return it != t_scope->silent.end() && it->second;
    }

    void set_agent_silent(bool value) {
        if (t_scope == nullptr) {
            silent = value;
        } else {
            t_scope->silent[agent] = value;
        }
    }

    // Sends one PDU and waits for its answer, its timeout or a stop.  An
    // agent that let a whole budget pass unanswered gets one attempt per
    // request until it answers again.
    Exchange exchange(int command, std::size_t begin, std::size_t end, netsnmp_pdu** response) {
        *response = nullptr;
        if (g_stop.load()) return Exchange::Stopped;
        netsnmp_pdu* pdu = snmp_pdu_create(command);
        if (pdu == nullptr) return Exchange::Failed;
        for (std::size_t i = begin; i < end; ++i) {
            snmp_add_null_var(pdu, request[i].id.data(), request[i].id.size());
        }
        const bool single = agent_silent();
        netsnmp_session* ss = snmp_sess_session(handle);
        ss->retries = single ? 0 : retries;
        ss->timeout = attempt_us;
        ++g_requests;
        if (t_scope != nullptr) ++t_scope->requests;

        pending = Pending{};
        const auto started = std::chrono::steady_clock::now();
        const int reqid = snmp_sess_async_send(handle, pdu, on_response, &pending);
        if (reqid == 0) {
            snmp_free_pdu(pdu);
            int liberr = 0, syserr = 0;
            char* text = nullptr;
            snmp_sess_error(handle, &liberr, &syserr, &text);
            note_failure("cannot send to " + agent + ": " + (text != nullptr ? text : "error"));
            std::free(text);
            return Exchange::Failed;
        }
        pending.reqid = reqid;
        while (!pending.done) {
            if (g_stop.load()) return Exchange::Stopped;
            fd_set fds;
            FD_ZERO(&fds);
            int numfds = 0;
            int block = 1;
            struct timeval tv = {0, 0};
            snmp_sess_select_info(handle, &numfds, &fds, &tv, &block);
            if (g_stop_pipe[0] >= 0) {
                FD_SET(g_stop_pipe[0], &fds);
                if (g_stop_pipe[0] >= numfds) numfds = g_stop_pipe[0] + 1;
            }
            const int n = select(numfds, &fds, nullptr, nullptr, block ? nullptr : &tv);
            if (n < 0) {
                if (errno == EINTR) continue;
                note_failure("cannot wait for " + agent + ": " + std::strerror(errno));
                return Exchange::Failed;
            }
            if (g_stop_pipe[0] >= 0 && FD_ISSET(g_stop_pipe[0], &fds)) return Exchange::Stopped;
            if (n > 0) {
                snmp_sess_read(handle, &fds);
            } else {
                snmp_sess_timeout(handle);
            }
        }
        if (!pending.answered) {
            if (!single) {
                const double spent =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
                note_failure("no response from " + agent + " after " + seconds_text(spent) +
                             " (agent down or wrong community)");
                set_agent_silent(true);
            }
            return Exchange::NoResponse;
        }
        set_agent_silent(false);
        *response = pending.response;
        pending.response = nullptr;
        return Exchange::Answered;
    }

    // An answer binding of the exception `type` for request binding `i`.
    bool append_exception(std::size_t i, uint8_t type, std::vector<SnmpVarBind>* out) {
        SnmpVarBind b;
        std::memset(&b, 0, sizeof b);
        const auto& id = request[i].id;
        b.name.ids = static_cast<uint32_t*>(std::calloc(id.size() + 1, sizeof(uint32_t)));
        if (b.name.ids == nullptr) return false;
        for (std::size_t k = 0; k < id.size(); ++k) b.name.ids[k] = static_cast<uint32_t>(id[k]);
        b.name.idLength = static_cast<uint32_t>(id.size());
        b.value.asnType = type;
        out->push_back(b);
        return true;
    }

    // Sends request bindings [begin, end) as one PDU of `command` and appends
    // the converted answer to `out`.  A GET answered tooBig is split in
    // halves, down to single bindings.  A v1 agent's noSuchName is read as
    // the v2c exception it stands for: noSuchInstance for that binding of a
    // GET (the rest is asked again), endOfMibView for a GETNEXT.
    bool send(int command, std::size_t begin, std::size_t end, std::vector<SnmpVarBind>* out) {
        netsnmp_pdu* response = nullptr;
        if (exchange(command, begin, end, &response) != Exchange::Answered) return false;
        bool ok = false;
        bool too_big = false;
        long missing = -1;  // the binding a v1 agent named in noSuchName
        if (response->errstat == SNMP_ERR_NOERROR) {
            ok = append(response, end - begin, out);
        } else if (response->errstat == SNMP_ERR_TOOBIG) {
            too_big = true;
        } else if (response->errstat == SNMP_ERR_NOSUCHNAME &&
                   response->version == SNMP_VERSION_1 && response->errindex >= 1 &&
                   static_cast<std::size_t>(response->errindex) <= end - begin) {
            missing = response->errindex - 1;
        } else {
            note_failure(agent + " answered with error " + snmp_errstring(response->errstat));
        }
        snmp_free_pdu(response);
        if (too_big && command == SNMP_MSG_GET && end - begin > 1) {
            const std::size_t mid = begin + (end - begin) / 2;
            return send(command, begin, mid, out) && send(command, mid, end, out);
        }
        if (missing >= 0 && command == SNMP_MSG_GETNEXT && end - begin == 1) {
            return append_exception(begin, ASNTYPE_ENDOFMIBVIEW, out);
        }
        if (missing >= 0 && command == SNMP_MSG_GET) {
            const std::size_t at = begin + static_cast<std::size_t>(missing);
            return (at == begin || send(command, begin, at, out)) &&
                   append_exception(at, ASNTYPE_NOSUCHINSTANCE, out) &&
                   (at + 1 == end || send(command, at + 1, end, out));
        }
        if (missing >= 0) {
            note_failure(agent + " answered with error noSuchName");
        } else if (too_big) {
            note_failure(agent + " answered tooBig for a single binding");
        }
        return ok;
    }

    // A well-formed answer has exactly one binding per binding asked.
    bool append(const netsnmp_pdu* response, std::size_t expected, std::vector<SnmpVarBind>* out) {
        std::size_t count = 0;
        for (auto* v = response->variables; v != nullptr; v = v->next_variable) ++count;
        if (count != expected) {
            note_failure(agent + " answered " + std::to_string(count) + " bindings for " +
                         std::to_string(expected));
            return false;
        }
        for (auto* v = response->variables; v != nullptr; v = v->next_variable) {
            SnmpVarBind b;
            if (!trellproto::convert_binding(v, &b)) {
                trellproto::release_binding(b);
                note_failure(agent + " sent an answer that cannot be read");
                return false;
            }
            out->push_back(b);
        }
        return true;
    }
};

SNMPInt::SNMPInt() : vbl(nullptr), _impl(new Impl) {}

SNMPInt::~SNMPInt() {
    close();
    free_vbnds();
    if (_impl->pending.response != nullptr) snmp_free_pdu(_impl->pending.response);
    delete _impl;
}

bool SNMPInt::open(const char* agent, const char* community, int attempts, long budget_ms) {
    if (agent == nullptr || community == nullptr || *agent == '\0') return false;
    trellproto::initialise();
    close();
    if (attempts < 1) attempts = 1;
    if (budget_ms < 1) budget_ms = 1;
    netsnmp_session session;
    snmp_sess_init(&session);
    std::string peer = agent;
    session.peername = &peer[0];
    session.version = g_version.load() == 1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    std::string secret = community;
    session.community = reinterpret_cast<u_char*>(&secret[0]);
    session.community_len = secret.size();
    // The caller's budget in its attempts, unless the host set its own.
    const long attempt_ms = g_attempt_ms.load();
    const int retries = g_retries.load();
    _impl->attempt_us = attempt_ms > 0 ? attempt_ms * 1000L : budget_ms * 1000L / attempts;
    _impl->retries = retries >= 0 ? retries : attempts - 1;
    session.retries = _impl->retries;
    session.timeout = _impl->attempt_us;
    _impl->agent = agent;
    _impl->handle = snmp_sess_open(&session);  // copies what it keeps
    std::fill(secret.begin(), secret.end(), '\0');
    if (_impl->handle == nullptr) {
        const int saved_errno = errno;
        const std::string host = peer_host(_impl->agent);
        if (!host_resolves(host)) {
            _impl->note_failure("unknown host " + host);
        } else {
            _impl->note_failure("cannot reach " + _impl->agent + ": " +
                                (saved_errno != 0 ? std::strerror(saved_errno) : "cannot open"));
        }
        return false;
    }
    return true;
}

void SNMPInt::close() {
    if (_impl->handle != nullptr) {
        snmp_sess_close(_impl->handle);
        _impl->handle = nullptr;
    }
}

bool SNMPInt::connected() const {
    return _impl->handle != nullptr;
}

bool SNMPInt::init_vbnds(int count) {
    free_vbnds();
    if (count <= 0) return false;
    _impl->request.assign(static_cast<std::size_t>(count), Impl::Binding{});
    return true;
}

bool SNMPInt::add_oid(int index, const char* oid_text) {
    if (index < 0 || static_cast<std::size_t>(index) >= _impl->request.size() ||
        oid_text == nullptr) {
        return false;
    }
    std::vector<oid> id;
    const char* p = oid_text;
    if (*p == '.') ++p;
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p || n > 0xFFFFFFFFull || (*end != '.' && *end != '\0')) return false;
        id.push_back(static_cast<oid>(n));
        p = *end == '.' ? end + 1 : end;
    }
    if (id.size() < 2 || id.size() > MAX_OID_LEN) return false;
    _impl->request[static_cast<std::size_t>(index)].id = std::move(id);
    return true;
}

bool SNMPInt::add_oid(std::string name, int index, const char* oid_text) {
    if (!add_oid(index, oid_text)) return false;
    _impl->request[static_cast<std::size_t>(index)].name = std::move(name);
    return true;
}

namespace {

bool run_request(SNMPInt::Impl* impl, SnmpVarBindList** vbl, int command) {
    if (impl->handle == nullptr || impl->request.empty()) return false;
    for (const auto& b : impl->request) {
        if (b.id.empty()) return false;
    }
    impl->clear_answer();
    *vbl = nullptr;
    std::vector<SnmpVarBind> bindings;
    const bool ok = impl->send(command, 0, impl->request.size(), &bindings);
    if (!ok) {
        for (auto& b : bindings) trellproto::release_binding(b);
        return false;
    }
    impl->answer.list =
        static_cast<SnmpVarBind*>(std::malloc(bindings.size() * sizeof(SnmpVarBind)));
    if (impl->answer.list == nullptr) {
        for (auto& b : bindings) trellproto::release_binding(b);
        return false;
    }
    std::memcpy(impl->answer.list, bindings.data(), bindings.size() * sizeof(SnmpVarBind));
    impl->answer.len = static_cast<uint32_t>(bindings.size());
    *vbl = &impl->answer;
    return true;
}

}  // namespace

bool SNMPInt::get_oids() {
    return run_request(_impl, &vbl, SNMP_MSG_GET);
}

bool SNMPInt::get_next_oids() {
    return run_request(_impl, &vbl, SNMP_MSG_GETNEXT);
}

SnmpVarBind* SNMPInt::get_var(int index) {
    if (vbl == nullptr || index < 0 || static_cast<uint32_t>(index) >= vbl->len) return nullptr;
    return &vbl->list[index];
}

bool SNMPInt::val_oid(int index, void* dest, int size) {
    const SnmpVarBind* b = get_var(index);
    if (b == nullptr || dest == nullptr) return false;
    switch (b->value.asnType) {
        case ASNTYPE_INTEGER32:
        case ASNTYPE_COUNTER32:
        case ASNTYPE_GAUGE32:
        case ASNTYPE_TIMETICKS:
        case ASNTYPE_UNSIGNED32:
            if (size == 4) {
                std::memcpy(dest, &b->value.asnValue.number, 4);
                return true;
            }
            if (size == 8) {
                const int64_t v = b->value.asnType == ASNTYPE_INTEGER32
                                      ? int64_t(b->value.asnValue.number)
                                      : int64_t(b->value.asnValue.unsigned32);
                std::memcpy(dest, &v, 8);
                return true;
            }
            return false;
        default:
            return false;
    }
}

void SNMPInt::free_vbnds() {
    _impl->clear_answer();
    _impl->request.clear();
    _impl->xml = false;
    vbl = nullptr;
}

void SNMPInt::setOutputModeXml() {
    _impl->xml = true;
}

bool SNMPInt::format_hint(int index, fmthint_t kind, snmp_formatter_t formatter) {
    if (index < 0 || static_cast<std::size_t>(index) >= _impl->request.size()) return false;
    if (kind != FMTHINT_FORMATTER) return false;
    _impl->request[static_cast<std::size_t>(index)].formatter = formatter;
    return true;
}

bool SNMPInt::write_oids_fmtd(CollectFile* doc, bool /*flag*/) {
    if (vbl == nullptr || doc == nullptr) return false;
    for (uint32_t i = 0; i < vbl->len; ++i) {
        SnmpVarBind& b = vbl->list[i];
        if (trellproto::is_exception(b.value)) continue;  // a missing cell
        const Impl::Binding* asked = i < _impl->request.size() ? &_impl->request[i] : nullptr;
        std::string value;
        bool formatted = false;
        if (asked != nullptr && asked->formatter != nullptr) {
            char* text = asked->formatter(&b);
            if (text != nullptr) {
                value = text;
                formatted = true;
                std::free(text);
            }
        }
        if (!formatted) value = trellproto::render_value(b.value);
        std::string name;
        if (asked != nullptr && !asked->name.empty()) {
            name = asked->name;
        } else {
            char* oid_text = formatObjectId(b.name.ids, b.name.idLength);
            name = std::string("oid.") + (oid_text != nullptr ? oid_text : "");
            std::free(oid_text);
        }
        if (_impl->xml) {
            doc->printCollect(" %s=\"%s\"", name.c_str(),
                              trellproto::escape_attribute(value).c_str());
        } else {
            doc->printCollect("%s = %s\n", name.c_str(), value.c_str());
        }
    }
    return true;
}

// SNMPInt on the net-snmp single-session API: one PDU per request, the
// session state owned by this object only.  Requests are sent
// asynchronously and waited for here, so that a stop ends them at once.
#include "host/snmp_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/collect_file.h"
#include "platform/trellproto/answer_store.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/value_text.h"
#include "platform/trellproto/varbind.h"

namespace {

std::atomic<int> g_version{2};
std::atomic<uint64_t> g_requests{0};
std::atomic<long> g_attempt_ms{0};  // 0: the caller's budget / attempts
std::atomic<int> g_retries{-1};     // -1: the caller's attempts - 1
std::atomic<bool> g_bulk{true};
std::atomic<bool> g_answer_cache{true};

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
    // What each agent (with one community and version) answered: the
    // sessions of one request share it.
    std::map<std::string, std::unique_ptr<trellproto::AnswerStore>> answers;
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

void set_bulk(bool enabled) {
    g_bulk = enabled;
}

bool bulk() {
    return g_bulk.load();
}

void set_answer_cache(bool enabled) {
    g_answer_cache = enabled;
}

uint64_t request_count() {
    return g_requests.load();
}

void prepare_stop() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe(g_stop_pipe) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
        // A forked child gets a pipe of its own: a stop in one process must
        // not wake the requests of the other.
        pthread_atfork(nullptr, nullptr, [] {
            if (g_stop_pipe[0] < 0) return;
            ::close(g_stop_pipe[0]);
            ::close(g_stop_pipe[1]);
            if (pipe(g_stop_pipe) != 0) {
                g_stop_pipe[0] = g_stop_pipe[1] = -1;
            } else if (g_stop.load()) {
                const char byte = 1;
                ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
                (void)ignored;
            }
        });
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

namespace {

using trellproto::OidKey;

// Repetitions of one read-ahead request at most.
constexpr std::size_t kMaxRepetitions = 64;

OidKey key_of(const std::vector<oid>& id) {
    OidKey key;
    key.reserve(id.size());
    for (oid sub : id) key.push_back(static_cast<char32_t>(sub));
    return key;
}

OidKey key_of(const AsnObjectIdentifier& name) {
    return trellproto::key_of(name.ids, name.idLength);
}

bool is_exception_type(uint8_t type) {
    return type == ASNTYPE_NOSUCHOBJECT || type == ASNTYPE_NOSUCHINSTANCE ||
           type == ASNTYPE_ENDOFMIBVIEW;
}

// About how many octets a binding takes in a message.
std::size_t encoded_size(const SnmpVarBind& b) {
    std::size_t n = 6;
    for (uint32_t i = 0; i < b.name.idLength; ++i) {
        uint32_t sub = b.name.ids[i];
        do {
            ++n;
            sub >>= 7;
        } while (sub != 0);
    }
    switch (b.value.asnType) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_IPADDRESS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS:
            return n + b.value.asnValue.string.length + 2;
        case ASNTYPE_OBJECTIDENTIFIER:
            return n + 5 * b.value.asnValue.object.idLength;
        case ASNTYPE_COUNTER64:
            return n + 9;
        default:
            return n + 5;
    }
}

}  // namespace

struct SNMPInt::Impl {
    void* handle = nullptr;
    std::string agent;
    std::string store_key;  // version, agent and community
    bool version1 = false;
    bool requested = false;  // a request was made since open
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
        return transmit(pdu, response, false);
    }

    // Sends `pdu` (taken over) and waits.  A read-ahead request is the
    // library's own: it gets a single attempt, and its failures are neither
    // reported nor make the agent count as silent.
    Exchange transmit(netsnmp_pdu* pdu, netsnmp_pdu** response, bool read_ahead) {
        *response = nullptr;
        if (g_stop.load()) {
            snmp_free_pdu(pdu);
            return Exchange::Stopped;
        }
        const bool single = agent_silent();
        netsnmp_session* ss = snmp_sess_session(handle);
        ss->retries = single || read_ahead ? 0 : retries;
        ss->timeout = attempt_us;
        ++g_requests;
        if (t_scope != nullptr) ++t_scope->requests;

        pending = Pending{};
        const auto started = std::chrono::steady_clock::now();
        const int reqid = snmp_sess_async_send(handle, pdu, on_response, &pending);
        if (reqid == 0) {
            snmp_free_pdu(pdu);
            if (read_ahead) return Exchange::Failed;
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
                if (read_ahead) return Exchange::Failed;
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
            if (!single && !read_ahead) {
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

    // The answers of this agent: shared by the sessions of the current
    // request when the cache is on, else this session's own (it then holds
    // only what read-ahead fetched).
    std::unique_ptr<trellproto::AnswerStore> own_store;
    bool shared_store() const { return t_scope != nullptr && g_answer_cache.load(); }
    trellproto::AnswerStore* store() {
        std::unique_ptr<trellproto::AnswerStore>* slot =
            shared_store() ? &t_scope->answers[store_key] : &own_store;
        if (!*slot) *slot = std::make_unique<trellproto::AnswerStore>();
        return slot->get();
    }

    // The row the module read last: a GETNEXT on a column answered with
    // `walked`, then a GET of the row's columns.
    struct WalkRow {
        bool valid = false;
        OidKey walked;
        std::vector<OidKey> columns;  // the GET's names
        std::vector<uint8_t> types;   // the GET's answer types
        std::size_t prefix = 0;       // length of a column's own OID
        std::size_t bytes = 0;        // about the size of the row's answer
    } walk;
    bool have_next_answer = false;
    OidKey next_answer;  // the answer of the last single-binding GETNEXT

    // The answer of the current request from what is known, in `out`; false
    // (and `out` empty) when any binding is not known.
    bool answer_from_store(int command, std::vector<SnmpVarBind>* out) {
        trellproto::AnswerStore* known = store();
        for (const auto& binding : request) {
            SnmpVarBind b;
            const OidKey key = key_of(binding.id);
            const bool found =
                command == SNMP_MSG_GET ? known->get(key, &b) : known->get_next(key, &b);
            if (!found) {
                for (auto& got : *out) trellproto::release_binding(got);
                out->clear();
                return false;
            }
            out->push_back(b);
        }
        return true;
    }

    // Keeps what the agent answered for the rest of the request.
    void remember(int command, const std::vector<SnmpVarBind>& got) {
        if (!shared_store() || got.size() != request.size()) return;
        trellproto::AnswerStore* known = store();
        for (std::size_t i = 0; i < got.size(); ++i) {
            const OidKey asked = key_of(request[i].id);
            const SnmpVarBind& b = got[i];
            if (command == SNMP_MSG_GET) {
                if (key_of(b.name) == asked) known->learn_value(asked, b.value);
            } else if (b.value.asnType == ASNTYPE_ENDOFMIBVIEW) {
                known->learn_end(asked);
            } else if (!is_exception_type(b.value.asnType)) {
                known->learn_next(asked, key_of(b.name), b.value);
            }
        }
    }

    // Notes a table walk: a single-binding GETNEXT answered with a column's
    // object, then a GET whose first name is that object and whose other
    // names are the same row of other columns (they differ from it in one
    // sub-identifier, the column's number).
    void note_walk(int command, const std::vector<SnmpVarBind>& got) {
        walk.valid = false;
        if (command == SNMP_MSG_GETNEXT) {
            have_next_answer = got.size() == 1 && !is_exception_type(got[0].value.asnType);
            if (have_next_answer) next_answer = key_of(got[0].name);
            return;
        }
        const bool after_next = have_next_answer;
        have_next_answer = false;
        if (!after_next || request.size() < 2 || got.size() != request.size()) return;
        std::vector<OidKey> names;
        for (const auto& binding : request) names.push_back(key_of(binding.id));
        if (names[0] != next_answer) return;
        std::size_t column_at = names[0].size();
        for (std::size_t k = 1; k < names.size(); ++k) {
            if (names[k].size() != names[0].size()) return;
            for (std::size_t j = 0; j < names[0].size(); ++j) {
                if (names[k][j] == names[0][j]) continue;
                if (column_at != names[0].size() && column_at != j) return;
                column_at = j;
            }
        }
        if (column_at == names[0].size()) return;
        walk.walked = names[0];
        walk.prefix = column_at + 1;
        walk.types.clear();
        walk.bytes = 0;
        for (const auto& b : got) {
            walk.types.push_back(b.value.asnType);
            walk.bytes += encoded_size(b);
        }
        walk.columns = std::move(names);
        walk.valid = true;
    }

    // Before the GETNEXT that follows a walked row: fetches the next rows of
    // the row's columns with one GETBULK and learns them.  False when it
    // did not (v1, switched off, the table's or the agent's read-ahead
    // dropped, a stop); what the agent said is then not used.
    bool read_ahead() {
        if (!g_bulk.load() || version1 || !walk.valid || request.size() != 1) return false;
        if (key_of(request[0].id) != walk.walked) return false;
        trellproto::AnswerStore* known = store();
        const OidKey table = walk.walked.substr(0, walk.prefix);
        if (known->bulk_unanswered || known->no_read_ahead.count(table) != 0 || agent_silent())
            return false;
        const std::size_t row_bytes = std::max<std::size_t>(walk.bytes, 1);
        std::size_t reps =
            std::clamp<std::size_t>(known->answer_bytes / row_bytes, 1, kMaxRepetitions);
        for (;;) {
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
            if (pdu == nullptr) return false;
            pdu->non_repeaters = 0;
            pdu->max_repetitions = static_cast<long>(reps);
            for (const auto& column : walk.columns) {
                std::vector<oid> id(column.begin(), column.end());
                snmp_add_null_var(pdu, id.data(), id.size());
            }
            netsnmp_pdu* response = nullptr;
            const Exchange result = transmit(pdu, &response, true);
            if (result == Exchange::Stopped) return false;
            if (result != Exchange::Answered) {
                // Twice unanswered in a row: an agent that ignores GETBULK
                // gets plain requests from now on.
                if (++known->bulk_misses >= 2) known->bulk_unanswered = true;
                return false;
            }
            known->bulk_misses = 0;
            if (response->errstat == SNMP_ERR_TOOBIG && reps > 1) {
                snmp_free_pdu(response);
                reps /= 2;
                known->answer_bytes = std::max(row_bytes, known->answer_bytes / 2);
                continue;
            }
            const bool ok =
                response->errstat == SNMP_ERR_NOERROR && learn_bulk(response, reps, known);
            snmp_free_pdu(response);
            if (!ok) known->no_read_ahead.insert(table);
            return ok;
        }
    }

    // Learns a GETBULK answer of the walked row's columns, `reps`
    // repetitions asked: binding i is the object after the one before it in
    // column i % n.  Nothing is learned from an answer that is not what a
    // GETNEXT of each would say: too many bindings, an object that does not
    // move forward, noSuchObject or noSuchInstance, a value after
    // endOfMibView, or in the column a type the GET did not give.
    bool learn_bulk(const netsnmp_pdu* response, std::size_t reps, trellproto::AnswerStore* known) {
        const std::size_t n = walk.columns.size();
        std::vector<OidKey> last = walk.columns;
        std::vector<bool> ended(n, false);
        struct Fact {
            OidKey from, to;
            SnmpVarBind binding;  // to's value; endOfMibView for the end
        };
        std::vector<Fact> facts;
        auto release = [&facts] {
            for (auto& f : facts) trellproto::release_binding(f.binding);
        };
        std::size_t count = 0, bytes = 0;
        bool good = true;
        for (auto* v = response->variables; v != nullptr && good; v = v->next_variable, ++count) {
            const std::size_t k = count % n;
            if (count >= n * reps || v->type == SNMP_NOSUCHOBJECT ||
                v->type == SNMP_NOSUCHINSTANCE) {
                good = false;
                break;
            }
            if (v->type == SNMP_ENDOFMIBVIEW) {
                if (!ended[k]) {
                    Fact f{last[k], OidKey(), SnmpVarBind{}};
                    f.binding.value.asnType = ASNTYPE_ENDOFMIBVIEW;
                    facts.push_back(std::move(f));
                }
                ended[k] = true;
                continue;
            }
            OidKey name;
            for (std::size_t j = 0; j < v->name_length; ++j)
                name.push_back(static_cast<char32_t>(v->name[j]));
            const bool in_column =
                name.compare(0, walk.prefix, walk.columns[k], 0, walk.prefix) == 0;
            if (ended[k] || !(last[k] < name) ||
                (in_column && !is_exception_type(walk.types[k]) && v->type != walk.types[k])) {
                good = false;
                break;
            }
            Fact f{last[k], name, SnmpVarBind{}};
            if (!trellproto::convert_binding(v, &f.binding)) {
                trellproto::release_binding(f.binding);
                good = false;
                break;
            }
            bytes += encoded_size(f.binding);
            facts.push_back(std::move(f));
            last[k] = std::move(name);
        }
        if (!good || count == 0) {
            release();
            return false;
        }
        for (const auto& f : facts) {
            if (f.binding.value.asnType == ASNTYPE_ENDOFMIBVIEW) {
                known->learn_end(f.from);
            } else {
                known->learn_next(f.from, f.to, f.binding.value);
            }
        }
        release();
        // Fewer bindings than asked, before the end: the agent's messages
        // hold about this much.
        const bool any_end = std::find(ended.begin(), ended.end(), true) != ended.end();
        if (count < n * reps && !any_end) known->answer_bytes = std::max<std::size_t>(bytes, 1);
        return true;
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
    _impl->version1 = session.version == SNMP_VERSION_1;
    _impl->store_key = std::string(_impl->version1 ? "1\n" : "2c\n") + agent + "\n" + community;
    _impl->requested = false;
    _impl->walk.valid = false;
    _impl->have_next_answer = false;
    _impl->own_store.reset();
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
    if (g_stop.load()) return false;
    std::vector<SnmpVarBind> bindings;
    // A session's first request (the module's connection test) always goes
    // to the agent; later ones are answered from what is known when they
    // can be, a GETNEXT after a walked row once read-ahead fetched more.
    const bool first = !impl->requested;
    impl->requested = true;
    bool known = !first && impl->answer_from_store(command, &bindings);
    if (!known && !first && command == SNMP_MSG_GETNEXT && impl->read_ahead())
        known = impl->answer_from_store(command, &bindings);
    const bool ok = known || impl->send(command, 0, impl->request.size(), &bindings);
    if (!ok || g_stop.load()) {
        for (auto& b : bindings) trellproto::release_binding(b);
        return false;
    }
    if (!known) impl->remember(command, bindings);
    impl->note_walk(command, bindings);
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

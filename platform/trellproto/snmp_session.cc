// SNMPInt on the net-snmp single-session API: one PDU per request, the
// session state owned by this object only.
#include "host/snmp_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/collect_file.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/value_text.h"
#include "platform/trellproto/varbind.h"

namespace {

std::atomic<int> g_version{2};
std::atomic<uint64_t> g_requests{0};

}  // namespace

namespace trellproto {

bool set_version(int version) {
    if (version != 1 && version != 2) return false;
    g_version = version;
    return true;
}

uint64_t request_count() {
    return g_requests.load();
}

}  // namespace trellproto

struct SNMPInt::Impl {
    void* handle = nullptr;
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

    // Sends request bindings [begin, end) as one PDU of `command` and appends
    // the converted answer to `out`.  A GET answered tooBig is split in
    // halves, down to single bindings.
    bool send(int command, std::size_t begin, std::size_t end, std::vector<SnmpVarBind>* out) {
        netsnmp_pdu* pdu = snmp_pdu_create(command);
        if (pdu == nullptr) return false;
        for (std::size_t i = begin; i < end; ++i) {
            snmp_add_null_var(pdu, request[i].id.data(), request[i].id.size());
        }
        netsnmp_pdu* response = nullptr;
        ++g_requests;
        const int status = snmp_sess_synch_response(handle, pdu, &response);  // frees pdu
        bool ok = false;
        bool too_big = false;
        if (status == STAT_SUCCESS && response != nullptr) {
            if (response->errstat == SNMP_ERR_NOERROR) {
                ok = append(response, end - begin, out);
            } else if (response->errstat == SNMP_ERR_TOOBIG) {
                too_big = true;
            }
        }
        if (response != nullptr) snmp_free_pdu(response);
        if (too_big && command == SNMP_MSG_GET && end - begin > 1) {
            const std::size_t mid = begin + (end - begin) / 2;
            return send(command, begin, mid, out) && send(command, mid, end, out);
        }
        return ok;
    }

    // A well-formed answer has exactly one binding per binding asked.
    static bool append(const netsnmp_pdu* response, std::size_t expected,
                       std::vector<SnmpVarBind>* out) {
        std::size_t count = 0;
        for (auto* v = response->variables; v != nullptr; v = v->next_variable) ++count;
        if (count != expected) return false;
        for (auto* v = response->variables; v != nullptr; v = v->next_variable) {
            SnmpVarBind b;
            if (!trellproto::convert_binding(v, &b)) {
                trellproto::release_binding(b);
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
    session.retries = attempts - 1;
    session.timeout = budget_ms * 1000L / attempts;  // microseconds per attempt
    _impl->handle = snmp_sess_open(&session);        // copies what it keeps
    std::fill(secret.begin(), secret.end(), '\0');
    return _impl->handle != nullptr;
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

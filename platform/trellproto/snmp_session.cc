// SNMPInt, the session the module uses: it keeps the request the module
// builds and the answer it reads, answers from what read-ahead and earlier
// sessions of the request learned when it can (read_ahead.h), and sends
// the rest through one exchange with the agent (exchange.h).
#include "host/snmp_session.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/collect_file.h"
#include "platform/trellproto/exchange.h"
#include "platform/trellproto/read_ahead.h"
#include "platform/trellproto/scope_state.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/value_text.h"
#include "platform/trellproto/varbind.h"

struct SNMPInt::Impl {
    // Declared before `ahead` so that it is destroyed after it: the read-ahead can hold a pointer
    // to this exchange for a GETBULK it has sent.
    trellproto::Exchange exchange;
    trellproto::ReadAhead ahead;
    bool requested = false;  // a request was made since open
    struct Binding {
        std::vector<oid> id;
        std::string name;
        snmp_formatter_t formatter = nullptr;
    };
    std::vector<Binding> request;
    bool xml = false;
    SnmpVarBindList answer{nullptr, 0};

    // Frees each binding's contents, then the array, and leaves an empty answer, so a second call
    // does nothing.
    void clear_answer() {
        for (uint32_t i = 0; i < answer.len; ++i) trellproto::release_binding(answer.list[i]);
        std::free(answer.list);
        answer = SnmpVarBindList{nullptr, 0};
    }
};

SNMPInt::SNMPInt() : vbl(nullptr), _impl(new Impl) {}

// `_impl` goes last, because both calls before it still work through it.
SNMPInt::~SNMPInt() {
    close();
    free_vbnds();
    delete _impl;
}

// Outside any CallScope the session runs with default Settings: v2c with read-ahead and the answer
// cache on.
bool SNMPInt::open(const char* agent, const char* community, int attempts, long budget_ms) {
    if (agent == nullptr || community == nullptr || *agent == '\0') return false;
    const trellproto::CallScope::State* scope = trellproto::current_scope();
    const trellproto::Settings settings =
        scope != nullptr ? scope->settings : trellproto::Settings{};
    // Reopening makes the next request a first one again, so it goes to the agent even when its
    // answer is known.
    _impl->requested = false;
    // What the agent answers depends on the community and the settings'
    // answer key: the answers are kept under all three.
    _impl->ahead.reset(settings.answer_key() + "\n" + agent + "\n" + community, settings);
    return _impl->exchange.open(agent, community, settings, attempts, budget_ms);
}

// Request and answer stay, so values already read remain available until free_vbnds() or the next
// init_vbnds().
void SNMPInt::close() {
    _impl->exchange.close();
}

bool SNMPInt::connected() const {
    return _impl->exchange.is_open();
}

// Drops the former request and its answer even when `count` is refused. The new slots have no OID
// yet, and each must get one through add_oid() before a request can run.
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
    // One number per turn: ".1.3.6" gives {1, 3, 6}. In "1..3" the second turn finds no digit (end
    // == p) and fails, as does a number above 32 bits.
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p || n > 0xFFFFFFFFull || (*end != '.' && *end != '\0')) return false;
        id.push_back(static_cast<oid>(n));
        p = *end == '.' ? end + 1 : end;
    }
    if (id.size() < 2 || id.size() > MAX_OID_LEN) return false;
    // Stored only once the whole text has passed, so a refused OID leaves the slot as it was.
    _impl->request[static_cast<std::size_t>(index)].id = std::move(id);
    return true;
}

bool SNMPInt::add_oid(std::string name, int index, const char* oid_text) {
    if (!add_oid(index, oid_text)) return false;
    _impl->request[static_cast<std::size_t>(index)].name = std::move(name);
    return true;
}

namespace {

// Shared path of GET and GETNEXT. A request refused before clear_answer() leaves the previous
// answer readable; any later failure leaves `*vbl` null.
bool run_request(SNMPInt::Impl* impl, SnmpVarBindList** vbl, int command) {
    if (!impl->exchange.is_open() || impl->request.empty()) return false;
    for (const auto& b : impl->request) {
        if (b.id.empty()) return false;
    }
    impl->clear_answer();
    *vbl = nullptr;
    if (trellproto::stop_requested()) return false;
    std::vector<trellproto::OidKey> names;
    names.reserve(impl->request.size());
    for (const auto& b : impl->request) names.emplace_back(b.id.begin(), b.id.end());
    std::vector<SnmpVarBind> bindings;
    // A session's first request (the module's connection test) always goes
    // to the agent; later ones are answered from what is known when they
    // can be, also once read-ahead fetched more for them.
    const bool first = !impl->requested;
    // Set before the outcome is known: a first request that fails still counts, and the next one
    // may be answered from the store.
    impl->requested = true;
    const bool known = !first && impl->ahead.answer(command, names, &bindings);
    // A GET partly known asks the agent for the rest only.
    const bool ok =
        known || (!first && command == SNMP_MSG_GET
                      ? impl->ahead.answer_get(impl->exchange, names, &bindings)
                      : impl->exchange.request(command, names, 0, names.size(), &bindings));
    if (!ok || trellproto::stop_requested()) {
        for (auto& b : bindings) trellproto::release_binding(b);
        return false;
    }
    // Must come before after_request(), which decides from the walk noted here whether to fetch
    // columns.
    if (!known) impl->ahead.remember(command, names, bindings);
    impl->ahead.note_walk(command, names, bindings);
    // While the module walks a table, its columns are fetched now.
    if (!first) impl->ahead.after_request(impl->exchange);
    // Fetching columns can take a while; a stop in the meantime turns even an answered request
    // into a failure.
    if (trellproto::stop_requested()) {
        for (auto& b : bindings) trellproto::release_binding(b);
        return false;
    }
    // Allocated with malloc because clear_answer() returns it with free.
    impl->answer.list =
        static_cast<SnmpVarBind*>(std::malloc(bindings.size() * sizeof(SnmpVarBind)));
    if (impl->answer.list == nullptr) {
        for (auto& b : bindings) trellproto::release_binding(b);
        return false;
    }
    // A bitwise copy hands what the bindings point to over to the list. From here only
    // clear_answer() may release them; doing it through `bindings` too would free them twice.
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

// The pointer leads into the current answer and dangles once the next request or free_vbnds()
// clears it.
SnmpVarBind* SNMPInt::get_var(int index) {
    if (vbl == nullptr || index < 0 || static_cast<uint32_t>(index) >= vbl->len) return nullptr;
    return &vbl->list[index];
}

// Copies a number of one of the five 32-bit types into 4 or 8 bytes; with another type or size it
// returns false and leaves `dest` untouched.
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
                // Only INTEGER32 is widened with its sign: a counter of 4294967295 stays that
                // value in 8 bytes instead of becoming -1.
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

// Also resets the XML mode and, with the slots, names and formatters, so these are set after
// init_vbnds(), which calls this. `vbl` points into `_impl` and must not outlive the answer.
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
        // Skipping does not shift the rest: answer i is still matched with requested slot i.
        if (trellproto::is_exception(b.value)) continue;  // a missing cell
        const Impl::Binding* asked = i < _impl->request.size() ? &_impl->request[i] : nullptr;
        std::string value;
        bool formatted = false;
        if (asked != nullptr && asked->formatter != nullptr) {
            // The formatter's text is released with free, so it must come from malloc. A null
            // result falls back to the standard rendering.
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
        // A slot named "a" with value 3 is written as an attribute, a="3" after a blank, in XML
        // mode, else as the line "a = 3". Only the attribute form needs escaping.
        if (_impl->xml) {
            doc->printCollect(" %s=\"%s\"", name.c_str(),
                              trellproto::escape_attribute(value).c_str());
        } else {
            doc->printCollect("%s = %s\n", name.c_str(), value.c_str());
        }
    }
    return true;
}

// SNMPInt, the session the module uses: it keeps the request the module
// builds and the answer it reads, answers from what read-ahead and earlier
// sessions of the request learned when it can (read_ahead.h), and sends
// the rest through one exchange with the agent (exchange.h).
#include "host/snmp_session.h"

#include <algorithm>
#include <cstdint>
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
    trellproto::Exchange exchange;
    trellproto::ReadAhead ahead;
    bool requested = false;  // a request was made since open
    struct Binding {
        trellproto::OidKey id;
        std::string name;
        snmp_formatter_t formatter = nullptr;
        // The last text of plain dotted digits read at this place, and where
        // in it each of its sub-identifiers ends: the next row's text
        // shares most of it, and only the rest is read.
        std::string text;
        trellproto::OidKey text_id;
        std::vector<uint16_t> ends;
    };
    // The request's bindings are request[0, count): the rest keep their
    // memory for the next request.
    std::vector<Binding> request;
    std::size_t count = 0;
    std::vector<trellproto::OidKey> names;  // the request's names, sent or looked up
    bool xml = false;
    SnmpVarBindList answer{nullptr, 0};
    // Which bindings of the answer were allocated for it (the others point
    // into the store `lender`, kept while they are read).
    std::vector<char> owned;
    std::shared_ptr<trellproto::AnswerStore> lender;

    // The answer's bindings: answer.list points at them (their memory is
    // kept for the next answer).
    std::vector<SnmpVarBind> bindings;

    void clear_answer() {
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            if (i >= owned.size() || owned[i]) trellproto::release_binding(bindings[i]);
        }
        bindings.clear();
        answer = SnmpVarBindList{nullptr, 0};
        owned.clear();
        lender.reset();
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

bool SNMPInt::init_vbnds(int count) {
    free_vbnds();
    if (count <= 0) return false;
    const auto n = static_cast<std::size_t>(count);
    if (_impl->request.size() < n) _impl->request.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Impl::Binding& b = _impl->request[i];
        b.id.clear();
        b.name.clear();
        b.formatter = nullptr;
    }
    _impl->count = n;
    return true;
}

namespace {

// Dotted decimal text (a leading dot optional) as sub-identifiers, each
// below 2^32, into `id` (its memory kept); false for anything else.
// The general reading: strtoull's, as the text may have signs or spaces.
bool parse_oid_slowly(const char* p, trellproto::OidKey* id) {
    id->clear();
    if (*p == '.') ++p;
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p || n > 0xFFFFFFFFull || (*end != '.' && *end != '\0')) return false;
        id->push_back(static_cast<char32_t>(n));
        p = *end == '.' ? end + 1 : end;
    }
    return id->size() >= 2 && id->size() <= MAX_OID_LEN;
}

// Reads the decimal sub-identifier at *p, whose first digit is `digit`,
// into *out and leaves *p on the octet after it; false when it does not
// fit in 32 bits.
inline bool read_sub_identifier(const char** p, unsigned digit, char32_t* out) {
    uint64_t value = 0;
    do {
        value = value * 10 + digit;
        if (value > 0xFFFFFFFFull) return false;
        digit = static_cast<unsigned char>(*++*p) - '0';
    } while (digit <= 9);
    *out = static_cast<char32_t>(value);
    return true;
}

bool parse_oid(const char* text, trellproto::OidKey* id) {
    char32_t ids[MAX_OID_LEN];
    std::size_t n = 0;
    const char* p = text;
    if (*p == '.') ++p;
    while (*p != '\0') {
        unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9 || n == MAX_OID_LEN) return parse_oid_slowly(text, id);
        if (!read_sub_identifier(&p, digit, &ids[n])) return false;
        ++n;
        if (*p == '.') {
            ++p;
        } else if (*p != '\0') {
            return parse_oid_slowly(text, id);
        }
    }
    if (n < 2) return false;
    id->assign(ids, n);
    return true;
}

}  // namespace

namespace {

// Reads `text` as parse_oid does into b->id, reading again only what
// follows the sub-identifiers it shares with the last text read at this
// place (b->text).  Plain dotted digits are remembered for the next one.
bool parse_oid_after(const char* text, SNMPInt::Impl::Binding* b) {
    std::size_t same = 0;
    const std::size_t last = b->text.size();
    while (same < last && text[same] == b->text[same]) ++same;
    if (same == last && text[same] == '\0' && !b->text.empty()) {
        b->id = b->text_id;
        return true;
    }
    // The sub-identifiers that end before the first difference, at a dot.
    std::size_t kept = 0;
    while (kept < b->ends.size() && b->ends[kept] < same && text[b->ends[kept]] == '.') ++kept;
    const std::size_t from = kept == 0 ? 0 : b->ends[kept - 1] + 1;
    b->text.clear();
    b->ends.resize(kept);
    b->text_id.resize(kept);
    char32_t ids[MAX_OID_LEN];
    std::size_t n = kept;
    const char* p = text + from;
    if (from == 0 && *p == '.') ++p;
    while (*p != '\0') {
        unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9 || n == MAX_OID_LEN) break;
        if (!read_sub_identifier(&p, digit, &ids[n - kept])) return false;
        ++n;
        b->ends.push_back(static_cast<uint16_t>(p - text));
        if (*p == '.' && p[1] != '\0') {
            ++p;
        } else if (*p != '\0') {
            break;
        }
    }
    if (*p != '\0' || n < 2 || p - text > 0xFFFF) {
        // Not plain dotted digits: the general reading, nothing remembered.
        b->ends.clear();
        b->text_id.clear();
        trellproto::OidKey parsed;
        if (!parse_oid(text, &parsed)) return false;
        b->id.swap(parsed);
        return true;
    }
    b->text_id.append(ids, n - kept);
    b->text.assign(text, static_cast<std::size_t>(p - text));
    b->id = b->text_id;
    return true;
}

}  // namespace

bool SNMPInt::add_oid(int index, const char* oid_text) {
    if (index < 0 || static_cast<std::size_t>(index) >= _impl->count || oid_text == nullptr) {
        return false;
    }
    return parse_oid_after(oid_text, &_impl->request[static_cast<std::size_t>(index)]);
}

bool SNMPInt::add_oid(std::string name, int index, const char* oid_text) {
    if (!add_oid(index, oid_text)) return false;
    _impl->request[static_cast<std::size_t>(index)].name = std::move(name);
    return true;
}

namespace {

bool run_request(SNMPInt::Impl* impl, SnmpVarBindList** vbl, int command) {
    if (!impl->exchange.is_open() || impl->count == 0) return false;
    for (std::size_t i = 0; i < impl->count; ++i) {
        if (impl->request[i].id.empty()) return false;
    }
    impl->clear_answer();
    *vbl = nullptr;
    if (trellproto::stop_requested()) return false;
    std::vector<trellproto::OidKey>& names = impl->names;
    names.resize(impl->count);
    for (std::size_t i = 0; i < impl->count; ++i) names[i] = impl->request[i].id;
    std::vector<SnmpVarBind>& bindings = impl->bindings;
    std::vector<char>& owned = impl->owned;
    auto release = [impl]() { impl->clear_answer(); };
    // A session's first request (the module's connection test) always goes
    // to the agent; later ones are answered from what is known when they
    // can be, also once read-ahead fetched more for them.
    const bool first = !impl->requested;
    impl->requested = true;
    // A GET partly known asks the agent for the rest only.
    bool known = false;
    bool ok = false;
    if (!first && command == SNMP_MSG_GET) {
        ok = impl->ahead.answer_get(impl->exchange, names, &bindings, &owned, &known);
    } else {
        known = !first && impl->ahead.answer(command, names, &bindings, &owned);
        ok = known;
        if (!known) {
            ok = impl->exchange.request(command, names, 0, names.size(), &bindings);
            owned.assign(bindings.size(), 1);
        }
    }
    if (!ok || trellproto::stop_requested()) {
        release();
        return false;
    }
    // Bindings lent by the store are read while it lives.
    if (std::find(owned.begin(), owned.end(), 0) != owned.end())
        impl->lender = impl->ahead.store_handle();
    if (!known) impl->ahead.remember(command, names, bindings, owned);
    impl->ahead.note_walk(command, names, bindings);
    // Once the agent answered, every table is fetched ahead; while the
    // module walks a table not fetched yet, its columns are fetched now.
    if (first) {
        impl->ahead.fetch_ahead(impl->exchange);
    } else {
        impl->ahead.after_request(impl->exchange);
    }
    if (trellproto::stop_requested()) {
        release();
        return false;
    }
    impl->answer.list = bindings.data();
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

void SNMPInt::free_vbnds() {
    _impl->clear_answer();
    _impl->count = 0;
    _impl->xml = false;
    vbl = nullptr;
}

void SNMPInt::setOutputModeXml() {
    _impl->xml = true;
}

bool SNMPInt::format_hint(int index, fmthint_t kind, snmp_formatter_t formatter) {
    if (index < 0 || static_cast<std::size_t>(index) >= _impl->count) return false;
    if (kind != FMTHINT_FORMATTER) return false;
    _impl->request[static_cast<std::size_t>(index)].formatter = formatter;
    return true;
}

bool SNMPInt::write_oids_fmtd(CollectFile* doc, bool /*flag*/) {
    if (vbl == nullptr || doc == nullptr) return false;
    // Attributes go into the document as one text for the row: the bytes
    // are those of one write per attribute (each part as far as its first
    // NUL, as %s takes it), in a write of their own.
    std::string row;
    auto append_text = [&row](const std::string& text) { row.append(text.c_str()); };
    for (uint32_t i = 0; i < vbl->len; ++i) {
        SnmpVarBind& b = vbl->list[i];
        if (trellproto::is_exception(b.value)) continue;  // a missing cell
        const Impl::Binding* asked = i < _impl->count ? &_impl->request[i] : nullptr;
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
        std::string oid_name;
        const std::string* name = &oid_name;
        if (asked != nullptr && !asked->name.empty()) {
            name = &asked->name;
        } else {
            char* oid_text = formatObjectId(b.name.ids, b.name.idLength);
            oid_name = std::string("oid.") + (oid_text != nullptr ? oid_text : "");
            std::free(oid_text);
        }
        if (_impl->xml) {
            row += ' ';
            append_text(*name);
            row += "=\"";
            append_text(trellproto::escape_attribute(value));
            row += '"';
        } else {
            doc->printCollect("%s = %s\n", name->c_str(), value.c_str());
        }
    }
    if (!row.empty()) doc->printCollect("%s", row.c_str());
    return true;
}

// A scripted agent behind SNMPInt: a sorted map of OID to value, with
// failures injectable at the n-th request.
#include <cstdlib>
#include <cstring>

#include "host/collect_file.h"
#include "host/snmp_session.h"
#include "platform/trellproto/value_text.h"
#include "tests/fakes/fake_state.h"

namespace fakes {

// Created on first use, so the fakes can be called in any order during start-up and all share this
// one instance.
State& state() {
    static State s;
    return s;
}

// Returns a live reference without taking the mutex, so script the agent while no other thread is
// making requests.
Agent& agent() {
    return state().agent;
}

Store& store() {
    return state().store;
}

// The number is held in 64 bits and cut to the width of its type only when a binding is made.
Value integer(int64_t n) {
    Value v;
    v.type = ASNTYPE_INTEGER32;
    v.number = n;
    return v;
}

Value octets(const std::string& s, uint8_t type) {
    Value v;
    v.type = type;
    v.octets = s;
    return v;
}

// Dots are skipped wherever they stand, so ".1.3.6" and "1.3.6" both give 1, 3, 6.
std::vector<uint32_t> parse_oid(const std::string& dotted) {
    std::vector<uint32_t> out;
    const char* p = dotted.c_str();
    while (*p != '\0') {
        if (*p == '.') {
            ++p;
            continue;
        }
        char* end = nullptr;
        out.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
        // Without this, text that is not a number would leave `p` in place and the loop would
        // never end.
        if (end == p) break;
        p = end;
    }
    return out;
}

// The key is the list of numbers, not the text, so 1.10 sorts after 1.9 as an SNMP walk requires.
// A later call for the same OID replaces the value.
void set(const std::string& oid, const Value& value) {
    agent().objects[parse_oid(oid)] = value;
}

// Returns a copy made under the lock, so a test can go through it while other threads still add
// requests.
std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().requests;
}

std::vector<OpenCall> opens() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().opens;
}

Counters counters() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().counters;
}

// Clears member by member because the state also holds the mutex locked here. A member added to
// the state needs its own line, or it carries over into the next test.
void reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().log.clear();
    state().documents.clear();
    state().agent = Agent{};
    state().store = Store{};
    state().requests.clear();
    state().opens.clear();
    state().counters = Counters{};
    state().oid_text_calls = 0;
}

}  // namespace fakes

namespace {

// Writes a leading dot, so 1, 3, 6 becomes ".1.3.6". Keys of fail_next_oid_times must have this
// form to be found.
std::string dotted(const std::vector<uint32_t>& ids) {
    std::string out;
    for (uint32_t id : ids) out += "." + std::to_string(id);
    return out;
}

uint32_t* copy_ids(const std::vector<uint32_t>& ids) {
    // Allocated with calloc because release uses free. The extra element keeps an empty OID from
    // asking for zero bytes.
    auto* out = static_cast<uint32_t*>(std::calloc(ids.size() + 1, sizeof(uint32_t)));
    std::copy(ids.begin(), ids.end(), out);
    return out;
}

// A null value stands for an exception: the binding then carries only its name and the exception
// type. Name, octets and OID values are copied to the heap, and the binding owns them until
// release.
SnmpVarBind make_binding(const std::vector<uint32_t>& name, const fakes::Value* value,
                         uint8_t exception) {
    SnmpVarBind b;
    // Clears the whole value first, so that fields a type does not set read as zero.
    std::memset(&b, 0, sizeof b);
    b.name.idLength = static_cast<uint32_t>(name.size());
    b.name.ids = copy_ids(name);
    if (value == nullptr) {
        b.value.asnType = exception;
        return b;
    }
    b.value.asnType = value->type;
    switch (value->type) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_IPADDRESS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS:
            b.value.asnValue.string.length = static_cast<uint32_t>(value->octets.size());
            b.value.asnValue.string.stream =
                static_cast<uint8_t*>(std::malloc(value->octets.size() + 1));
            std::memcpy(b.value.asnValue.string.stream, value->octets.data(), value->octets.size());
            break;
        case ASNTYPE_OBJECTIDENTIFIER:
            b.value.asnValue.object.idLength = static_cast<uint32_t>(value->oid.size());
            b.value.asnValue.object.ids = copy_ids(value->oid);
            break;
        case ASNTYPE_INTEGER32:
            b.value.asnValue.number = static_cast<int32_t>(value->number);
            break;
        case ASNTYPE_COUNTER64:
            // Splits the 64 bits into halves: 4294967301 gives a high part of 1 and a low part of
            // 5.
            b.value.asnValue.counter64.highPart =
                static_cast<uint32_t>(static_cast<uint64_t>(value->number) >> 32);
            b.value.asnValue.counter64.lowPart = static_cast<uint32_t>(value->number);
            break;
        default:
            b.value.asnValue.unsigned32 = static_cast<uint32_t>(value->number);
    }
    return b;
}

// Has to mirror make_binding: a type that gets heap memory there needs its branch here. Exceptions
// and plain numbers own nothing but their name.
void release(SnmpVarBind& b) {
    std::free(b.name.ids);
    if (b.value.asnType == ASNTYPE_OCTETSTRING || b.value.asnType == ASNTYPE_IPADDRESS ||
        b.value.asnType == ASNTYPE_OPAQUE || b.value.asnType == ASNTYPE_BITS) {
        std::free(b.value.asnValue.string.stream);
    }
    if (b.value.asnType == ASNTYPE_OBJECTIDENTIFIER) std::free(b.value.asnValue.object.ids);
}

}  // namespace

struct SNMPInt::Impl {
    bool open = false;
    bool live = false;  // a request is built and not yet freed
    bool xml = false;
    struct Binding {
        std::vector<uint32_t> id;
        std::string name;
        snmp_formatter_t formatter = nullptr;
    };
    std::vector<Binding> request;
    int hints = 0;
    SnmpVarBindList answer{nullptr, 0};

    // Leaves an empty list behind, so calling it again frees nothing twice.
    void clear_answer() {
        for (uint32_t i = 0; i < answer.len; ++i) release(answer.list[i]);
        std::free(answer.list);
        answer = SnmpVarBindList{nullptr, 0};
    }
};

SNMPInt::SNMPInt() : vbl(nullptr), _impl(new Impl) {
    std::lock_guard<std::mutex> lock(fakes::state().mutex);
    ++fakes::state().counters.sessions_created;
}

SNMPInt::~SNMPInt() {
    _impl->clear_answer();
    delete _impl;
    std::lock_guard<std::mutex> lock(fakes::state().mutex);
    ++fakes::state().counters.sessions_deleted;
}

bool SNMPInt::open(const char* agent, const char* community, int attempts, long budget_ms) {
    std::lock_guard<std::mutex> lock(fakes::state().mutex);
    fakes::state().opens.push_back(fakes::OpenCall{agent, community, attempts, budget_ms});
    // Taken after the call is recorded, so opens are numbered from 1 and failed ones count too.
    const int number = static_cast<int>(fakes::state().opens.size());
    if (fakes::state().agent.open_fails || fakes::state().agent.fail_opens.count(number) != 0) {
        return false;
    }
    _impl->open = true;
    return true;
}

void SNMPInt::close() {
    _impl->open = false;
    std::lock_guard<std::mutex> lock(fakes::state().mutex);
    ++fakes::state().counters.closes;
}

bool SNMPInt::connected() const {
    return _impl->open && fakes::state().agent.connected;
}

// Starts a new request and drops the previous answer with its hints and output mode. A call made
// before free_vbnds is counted in init_while_live, which lets a test check that the two are
// paired. A count of zero or less returns false but still marks the request as live.
bool SNMPInt::init_vbnds(int count) {
    {
        std::lock_guard<std::mutex> lock(fakes::state().mutex);
        ++fakes::state().counters.init_vbnds;
        if (_impl->live) ++fakes::state().counters.init_while_live;
    }
    _impl->clear_answer();
    vbl = nullptr;
    _impl->request.assign(count > 0 ? static_cast<std::size_t>(count) : 0, Impl::Binding{});
    _impl->hints = 0;
    _impl->xml = false;
    _impl->live = true;
    return count > 0;
}

bool SNMPInt::add_oid(int index, const char* oid) {
    if (index < 0 || static_cast<std::size_t>(index) >= _impl->request.size()) return false;
    _impl->request[index].id = fakes::parse_oid(oid);
    return true;
}

bool SNMPInt::add_oid(std::string name, int index, const char* oid) {
    // The name is stored only once the OID has been accepted, which also guarantees that the index
    // is in range.
    if (!add_oid(index, oid)) return false;
    _impl->request[index].name = std::move(name);
    return true;
}

namespace {

// Serves both kinds of request. It records the request, applies the scripted failures, then builds
// one binding per OID asked for and hands the list to `impl->answer`. On failure `*vbl` stays
// null, so get_var finds nothing from an earlier answer.
bool answer_request(SNMPInt::Impl* impl, SnmpVarBindList** vbl, fakes::Request::Kind kind) {
    auto& st = fakes::state();
    std::lock_guard<std::mutex> lock(st.mutex);
    fakes::Request rec{kind, {}, {}, impl->hints};
    for (const auto& b : impl->request) {
        rec.oids.push_back(dotted(b.id));
        rec.names.push_back(b.name);
    }
    // Recorded before any failure is decided, so failed requests take a number too. Numbers start
    // at 1 and run over Get and GetNext of all sessions together.
    st.requests.push_back(rec);
    const int number = static_cast<int>(st.requests.size());
    impl->clear_answer();
    *vbl = nullptr;
    if (!impl->open || st.agent.fail_requests.count(number) != 0) return false;
    if (kind == fakes::Request::GetNext && !rec.oids.empty()) {
        // Counts down per first OID: a value of 2 fails two GetNext requests for it and lets the
        // third through.
        auto fail = st.agent.fail_next_oid_times.find(rec.oids[0]);
        if (fail != st.agent.fail_next_oid_times.end() && fail->second > 0) {
            --fail->second;
            return false;
        }
    }

    std::vector<SnmpVarBind> out;
    // An empty answer is a success with no bindings, unlike a failed request.
    if (st.agent.empty_answer.count(number) == 0) {
        for (const auto& b : impl->request) {
            if (kind == fakes::Request::Get) {
                auto it = st.agent.objects.find(b.id);
                out.push_back(make_binding(b.id,
                                           it != st.agent.objects.end() ? &it->second : nullptr,
                                           ASNTYPE_NOSUCHINSTANCE));
                continue;
            }
            // The scripted OID is returned whatever was asked, even if it does not come later, so
            // a test can play an agent whose walk does not advance.
            auto over = st.agent.next_override.find(number);
            if (over != st.agent.next_override.end()) {
                const auto id = fakes::parse_oid(over->second);
                auto it = st.agent.objects.find(id);
                out.push_back(make_binding(id, it != st.agent.objects.end() ? &it->second : nullptr,
                                           ASNTYPE_NOSUCHINSTANCE));
                continue;
            }
            // Finds the first OID strictly after the one asked for. With 1.3.1 and 1.3.2 set,
            // asking 1.3 gives 1.3.1 and asking 1.3.1 gives 1.3.2. After the last one the asked
            // OID comes back with the end-of-view exception.
            auto it = st.agent.objects.upper_bound(b.id);
            if (it == st.agent.objects.end()) {
                out.push_back(make_binding(b.id, nullptr, ASNTYPE_ENDOFMIBVIEW));
            } else {
                out.push_back(make_binding(it->first, &it->second, 0));
            }
        }
    }
    impl->answer.len = static_cast<uint32_t>(out.size());
    impl->answer.list =
        static_cast<SnmpVarBind*>(std::malloc((out.size() + 1) * sizeof(SnmpVarBind)));
    // Copies the bindings with their pointers, so ownership of the heap memory passes to the
    // answer and clear_answer frees it.
    std::copy(out.begin(), out.end(), impl->answer.list);
    *vbl = &impl->answer;
    return true;
}

}  // namespace

bool SNMPInt::get_oids() {
    return answer_request(_impl, &vbl, fakes::Request::Get);
}

bool SNMPInt::get_next_oids() {
    return answer_request(_impl, &vbl, fakes::Request::GetNext);
}

// The pointer is good only until the next request, init_vbnds or free_vbnds, each of which
// releases the answer.
SnmpVarBind* SNMPInt::get_var(int index) {
    if (vbl == nullptr || index < 0 || static_cast<uint32_t>(index) >= vbl->len) return nullptr;
    return &vbl->list[index];
}

bool SNMPInt::val_oid(int index, void* dest, int size) {
    SnmpVarBind* b = get_var(index);
    // Only 4-byte destinations are accepted, because the raw number is copied without conversion.
    if (b == nullptr || size != 4) return false;
    std::memcpy(dest, &b->value.asnValue.number, 4);
    return true;
}

void SNMPInt::free_vbnds() {
    {
        std::lock_guard<std::mutex> lock(fakes::state().mutex);
        ++fakes::state().counters.free_vbnds;
    }
    _impl->clear_answer();
    _impl->request.clear();
    _impl->live = false;
    vbl = nullptr;
}

void SNMPInt::setOutputModeXml() {
    _impl->xml = true;
}

bool SNMPInt::format_hint(int index, fmthint_t kind, snmp_formatter_t formatter) {
    if (index < 0 || static_cast<std::size_t>(index) >= _impl->request.size() ||
        kind != FMTHINT_FORMATTER) {
        return false;
    }
    _impl->request[index].formatter = formatter;
    // Counts accepted hints only; the total goes into the record of the next request.
    ++_impl->hints;
    return true;
}

bool SNMPInt::write_oids_fmtd(CollectFile* doc, bool) {
    if (vbl == nullptr || doc == nullptr) return false;
    for (uint32_t i = 0; i < vbl->len; ++i) {
        SnmpVarBind& b = vbl->list[i];
        // An exception has no value to write, so the attribute is left out rather than written
        // empty.
        if (trellproto::is_exception(b.value)) continue;
        std::string value = trellproto::render_value(b.value);
        if (i < _impl->request.size() && _impl->request[i].formatter != nullptr) {
            // The formatter's text is freed here, so it must come from malloc or strdup. If it
            // returns null, the ordinary rendering stays.
            char* text = _impl->request[i].formatter(&b);
            if (text != nullptr) value = text;
            std::free(text);
        }
        const std::string name = i < _impl->request.size() ? _impl->request[i].name : "";
        doc->printCollect(_impl->xml ? " %s=\"%s\"" : " %s=%s", name.c_str(),
                          trellproto::escape_attribute(value).c_str());
    }
    return true;
}

// Calls are counted from 1, and those listed in null_oid_text return null. Only texts really
// handed out raise texts_given, which a test can compare with the number freed. The caller frees
// the result with free.
char* formatObjectId(const uint32_t* ids, uint32_t idLength) {
    auto& st = fakes::state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.agent.null_oid_text.count(++st.oid_text_calls) != 0) return nullptr;
        ++st.counters.texts_given;
    }
    std::string text;
    for (uint32_t i = 0; i < idLength; ++i) text += (i ? "." : "") + std::to_string(ids[i]);
    return strdup(text.c_str());
}

// The result comes from strdup and belongs to the caller; it is counted in the same texts_given as
// the OID texts.
char* asnValueToStr(const AsnAny* value) {
    {
        std::lock_guard<std::mutex> lock(fakes::state().mutex);
        ++fakes::state().counters.texts_given;
    }
    return strdup(trellproto::render_value(*value).c_str());
}

const char* asnTypeToStr(const AsnAny* value) {
    return trellproto::type_name(*value);
}

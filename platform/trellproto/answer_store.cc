/*
 * Keeps an agent's answers in one map ordered by object identifier and serves later requests from
 * it. The learn calls enter values and links from an object to the one after it. Lookups use the
 * exact entry or, through covering, the link that spans a name, and make_binding copies the result
 * into memory the caller releases. A false result from get or get_next means an unknown answer or
 * a failed allocation. No entry is removed here, and the links, which point to keys in the same
 * map, depend on that.
 */
#include "platform/trellproto/answer_store.h"

#include <cstdlib>
#include <cstring>

namespace trellproto {

namespace {

bool is_octets(uint8_t type) {
    return type == ASNTYPE_OCTETSTRING || type == ASNTYPE_IPADDRESS || type == ASNTYPE_OPAQUE ||
           type == ASNTYPE_BITS;
}

// Entries looked at before an answer is taken as unknown; in a walked table
// the covering entry is the nearest one.
constexpr int kLookBack = 4;

}  // namespace

OidKey key_of(const uint32_t* ids, uint32_t length) {
    OidKey key;
    key.reserve(length);
    for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char32_t>(ids[i]));
    return key;
}

void AnswerStore::set_value(Entry* e, const AsnAny& value) {
    e->has_value = true;
    e->type = value.asnType;
    // An entry may be learned again with another type, so the old contents are cleared first; its
    // link to the next object stays.
    e->scalar = 0;
    e->octets.clear();
    const auto& v = value.asnValue;
    if (is_octets(value.asnType)) {
        if (v.string.length > 0 && v.string.stream != nullptr)
            e->octets.assign(reinterpret_cast<const char*>(v.string.stream), v.string.length);
    } else if (value.asnType == ASNTYPE_OBJECTIDENTIFIER) {
        if (v.object.idLength > 0 && v.object.ids != nullptr)
            e->octets.assign(reinterpret_cast<const char*>(v.object.ids),
                             v.object.idLength * sizeof(uint32_t));
    } else if (value.asnType == ASNTYPE_COUNTER64) {
        e->scalar = (uint64_t(v.counter64.highPart) << 32) | v.counter64.lowPart;
    } else {
        e->scalar = v.unsigned32;
    }
}

bool AnswerStore::make_binding(const OidKey& name, const Entry* value, uint8_t type,
                               SnmpVarBind* out) {
    // Zeroed first, so pointers not yet set are null if a later allocation fails; the name's array
    // is then still in out.
    std::memset(out, 0, sizeof *out);
    // The extra element keeps the size above zero, since calloc of nothing may return null and
    // look like a failure.
    out->name.ids = static_cast<uint32_t*>(std::calloc(name.size() + 1, sizeof(uint32_t)));
    if (out->name.ids == nullptr) return false;
    for (std::size_t i = 0; i < name.size(); ++i) out->name.ids[i] = name[i];
    out->name.idLength = static_cast<uint32_t>(name.size());
    out->value.asnType = value != nullptr ? value->type : type;
    if (value == nullptr) return true;
    auto& v = out->value.asnValue;
    if (is_octets(value->type)) {
        v.string.stream = static_cast<uint8_t*>(std::malloc(value->octets.size() + 1));
        if (v.string.stream == nullptr) return false;
        std::memcpy(v.string.stream, value->octets.data(), value->octets.size());
        v.string.length = static_cast<uint32_t>(value->octets.size());
        v.string.dynamic = 1;
    } else if (value->type == ASNTYPE_OBJECTIDENTIFIER) {
        const std::size_t n = value->octets.size() / sizeof(uint32_t);
        v.object.ids = static_cast<uint32_t*>(std::calloc(n + 1, sizeof(uint32_t)));
        if (v.object.ids == nullptr) return false;
        std::memcpy(v.object.ids, value->octets.data(), n * sizeof(uint32_t));
        v.object.idLength = static_cast<uint32_t>(n);
    } else if (value->type == ASNTYPE_COUNTER64) {
        v.counter64.highPart = static_cast<uint32_t>(value->scalar >> 32);
        v.counter64.lowPart = static_cast<uint32_t>(value->scalar);
    } else {
        v.unsigned32 = static_cast<uint32_t>(value->scalar);
    }
    return true;
}

const AnswerStore::Entry* AnswerStore::covering(const OidKey& name, bool strict) const {
    // Stepping back from lower_bound gives entries before name, from upper_bound also one equal to
    // it. Entries without a link are passed over, within kLookBack steps, and the first one with a
    // link decides. With a link from 1.3.1 to 1.3.5, the name 1.3.3 is covered, but 1.3.5 and
    // 1.3.7 are not, as this link tells nothing of what follows 1.3.5.
    auto it = strict ? _entries.lower_bound(name) : _entries.upper_bound(name);
    for (int step = 0; step < kLookBack && it != _entries.begin(); ++step) {
        --it;
        const Entry& e = it->second;
        if (e.next == Entry::Unknown) continue;
        if (e.next == Entry::End) return &e;
        return name < *e.to ? &e : nullptr;
    }
    return nullptr;
}

bool AnswerStore::get(const OidKey& name, SnmpVarBind* out) const {
    auto it = _entries.find(name);
    // An entry without a value falls through to the strict search: a link starting at name tells
    // what follows it, not whether name itself exists.
    if (it != _entries.end() && it->second.has_value)
        return make_binding(name, &it->second, 0, out);
    // Nothing lies between an object and the next one the agent named.
    if (covering(name, true) != nullptr)
        return make_binding(name, nullptr, ASNTYPE_NOSUCHINSTANCE, out);
    return false;
}

bool AnswerStore::knows_next(const OidKey& name) const {
    return covering(name, false) != nullptr;
}

bool AnswerStore::get_next(const OidKey& name, SnmpVarBind* out) const {
    const Entry* e = covering(name, false);
    if (e == nullptr) return false;
    if (e->next == Entry::End) return make_binding(name, nullptr, ASNTYPE_ENDOFMIBVIEW, out);
    auto it = _entries.find(*e->to);
    // A target entered by learn_link may have no value yet; the request then has to go to the
    // agent.
    if (it == _entries.end() || !it->second.has_value) return false;
    return make_binding(*e->to, &it->second, 0, out);
}

void AnswerStore::learn_value(const OidKey& name, const AsnAny& value) {
    auto it = _entries.find(name);
    if (it == _entries.end()) {
        // A full store still updates the entries it has; only new ones are refused.
        if (!room()) return;
        it = _entries.emplace(name, Entry{}).first;
    }
    set_value(&it->second, value);
}

void AnswerStore::learn_next(const OidKey& from, const OidKey& to, const AsnAny& value,
                             bool keep_known) {
    // A link that does not lead forward would send a walk backwards or in a circle, so it is
    // dropped together with its value.
    if (!(from < to)) return;
    auto target = _entries.find(to);
    if (target == _entries.end()) {
        if (!room()) return;
        target = _entries.emplace(to, Entry{}).first;
    }
    if (!keep_known || !target->second.has_value) set_value(&target->second, value);
    auto it = _entries.find(from);
    if (it == _entries.end()) {
        if (!room()) return;
        it = _entries.emplace(from, Entry{}).first;
    }
    it->second.next = Entry::Object;
    // Insertion does not move map nodes, so the key's address stays good as the store grows.
    it->second.to = &target->first;
}

void AnswerStore::learn_link(const OidKey& from, const OidKey& to) {
    if (!(from < to)) return;
    auto target = _entries.find(to);
    if (target == _entries.end()) {
        if (!room()) return;
        target = _entries.emplace(to, Entry{}).first;
    }
    auto it = _entries.find(from);
    if (it == _entries.end()) {
        if (!room()) return;
        it = _entries.emplace(from, Entry{}).first;
    }
    it->second.next = Entry::Object;
    it->second.to = &target->first;
}

void AnswerStore::learn_end(const OidKey& from) {
    auto it = _entries.find(from);
    if (it == _entries.end()) {
        if (!room()) return;
        it = _entries.emplace(from, Entry{}).first;
    }
    it->second.next = Entry::End;
    // covering tests for End before it reads to, so this null is not followed.
    it->second.to = nullptr;
}

}  // namespace trellproto

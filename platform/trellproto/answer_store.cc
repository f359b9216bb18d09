/*
 * Keeps a map of objects by OID, each entry holding a value, a link to the next object, or both,
 * and answers reads from it. The learning methods find or make nodes through place_of; get and
 * get_next look for a node with a value, or for one whose link spans the name, which shows that
 * nothing lies there. Links, cursors and kept rows are plain pointers to map nodes, which works
 * because std::map never moves a node and nothing here erases one. Even const reads change the
 * counters, so concurrent reads need outside locking.
 */
#include "platform/trellproto/answer_store.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace trellproto {

namespace {

// set_value and borrow_binding both choose the storage by this test, so the two must keep using
// the same one or a value would be read from the wrong field.
bool is_octets(uint8_t type) {
    return type == ASNTYPE_OCTETSTRING || type == ASNTYPE_IPADDRESS || type == ASNTYPE_OPAQUE ||
           type == ASNTYPE_BITS;
}

// Entries looked at before an answer is taken as unknown; in a walked table
// the covering entry is the nearest one.
constexpr int kLookBack = 4;

bool less(const OidKey& a, const OidKey& b) {
    return OidLess()(a, b);
}

// Keys of one table mostly differ near their end.
bool same_key(const OidKey& a, const OidKey& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = a.size(); i > 0; --i) {
        if (a[i - 1] != b[i - 1]) return false;
    }
    return true;
}

}  // namespace

AnswerStore::AnswerStore() {
    for (Place& p : _recent) p = _entries.end();
}

OidKey key_of(const uint32_t* ids, uint32_t length) {
    OidKey key;
    key.reserve(length);
    for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char32_t>(ids[i]));
    return key;
}

// A value learned again as it was leaves its storage alone: an answer may
// point into it.  A changed one gets new storage, and the old stays until
// the store goes.
void AnswerStore::set_value(Entry* e, const AsnAny& value) {
    const auto& v = value.asnValue;
    std::string octets;
    std::vector<uint32_t> ids;
    uint64_t scalar = 0;
    if (is_octets(value.asnType)) {
        if (v.string.length > 0 && v.string.stream != nullptr)
            octets.assign(reinterpret_cast<const char*>(v.string.stream), v.string.length);
    } else if (value.asnType == ASNTYPE_OBJECTIDENTIFIER) {
        if (v.object.idLength > 0 && v.object.ids != nullptr)
            ids.assign(v.object.ids, v.object.ids + v.object.idLength);
    } else if (value.asnType == ASNTYPE_COUNTER64) {
        // High 1 and low 2 become 4294967298; borrow_binding splits it back the same way.
        scalar = (uint64_t(v.counter64.highPart) << 32) | v.counter64.lowPart;
    } else {
        scalar = v.unsigned32;
    }
    if (e->has_value) {
        // Fields the type does not use are empty or 0 on both sides, so one comparison serves
        // every type.
        if (e->type == value.asnType && e->scalar == scalar && e->octets == octets &&
            e->value_ids == ids)
            return;
        _retired_octets.push_back(std::move(e->octets));
        _retired_ids.push_back(std::move(e->value_ids));
    } else {
        ++_values;
    }
    e->has_value = true;
    e->type = value.asnType;
    e->scalar = scalar;
    e->octets = std::move(octets);
    e->value_ids = std::move(ids);
}

bool AnswerStore::borrow_binding(const Node& node, SnmpVarBind* out) {
    std::memset(out, 0, sizeof *out);
    const Entry& e = node.second;
    out->name.ids = const_cast<uint32_t*>(e.ids.data());
    out->name.idLength = static_cast<uint32_t>(e.ids.size());
    out->value.asnType = e.type;
    auto& v = out->value.asnValue;
    if (is_octets(e.type)) {
        v.string.stream = reinterpret_cast<uint8_t*>(const_cast<char*>(e.octets.data()));
        v.string.length = static_cast<uint32_t>(e.octets.size());
        v.string.dynamic = 0;
    } else if (e.type == ASNTYPE_OBJECTIDENTIFIER) {
        v.object.ids = const_cast<uint32_t*>(e.value_ids.data());
        v.object.idLength = static_cast<uint32_t>(e.value_ids.size());
    } else if (e.type == ASNTYPE_COUNTER64) {
        v.counter64.highPart = static_cast<uint32_t>(e.scalar >> 32);
        v.counter64.lowPart = static_cast<uint32_t>(e.scalar);
    } else {
        v.unsigned32 = static_cast<uint32_t>(e.scalar);
    }
    return true;
}

bool AnswerStore::make_exception(const OidKey& name, uint8_t type, SnmpVarBind* out) {
    std::memset(out, 0, sizeof *out);
    // The spare element keeps calloc from being asked for 0 bytes with an empty name, where it may
    // return null and look like a failure.
    out->name.ids = static_cast<uint32_t*>(std::calloc(name.size() + 1, sizeof(uint32_t)));
    if (out->name.ids == nullptr) return false;
    for (std::size_t i = 0; i < name.size(); ++i) out->name.ids[i] = name[i];
    out->name.idLength = static_cast<uint32_t>(name.size());
    out->value.asnType = type;
    return true;
}

const AnswerStore::Node* AnswerStore::covering(const OidKey& name, bool strict) const {
    ++_searches;
    // lower_bound stops at `name` itself, so stepping back meets only smaller nodes; upper_bound
    // stops past it, so `name` can be its own covering node, as a GETNEXT needs.
    return covering_before(strict ? _entries.lower_bound(name) : _entries.upper_bound(name), name);
}

const AnswerStore::Node* AnswerStore::covering_before(
    std::map<OidKey, Entry, OidLess>::const_iterator it, const OidKey& name) const {
    for (int step = 0; step < kLookBack && it != _entries.begin(); ++step) {
        --it;
        const Entry& e = it->second;
        // An entry without a link says nothing about what follows and is stepped over; the first
        // one with a link decides, even if the decision is no. With 1.1 linked to 1.4 and 1.2
        // unlinked, a search for 1.3 skips 1.2 and returns 1.1.
        if (e.next == Entry::Unknown) continue;
        if (e.next == Entry::End) return &*it;
        return less(name, e.to->first) ? &*it : nullptr;
    }
    return nullptr;
}

const AnswerStore::Node* AnswerStore::covering_from(const Node* at, const OidKey& name,
                                                    bool strict) {
    // Two steps take in the cursor's object and its successor, enough for the next row of a walk.
    // With 1.1 linked to 1.2 and that to 1.3, a GETNEXT of 1.2 from a cursor at 1.1 finds the
    // first link not beyond 1.2, moves on and returns 1.2.
    for (int step = 0; step < 2 && at != nullptr; ++step) {
        const bool before = strict ? less(at->first, name) : !less(name, at->first);
        if (!before) return nullptr;
        const Entry& e = at->second;
        if (e.next == Entry::End) return at;
        if (e.next == Entry::Unknown) return nullptr;
        if (less(name, e.to->first)) return at;
        at = e.to;
    }
    return nullptr;
}

bool AnswerStore::get(const OidKey& name, SnmpVarBind* out, bool* borrowed, Cursor* at) const {
    *borrowed = false;
    std::memset(out, 0, sizeof *out);
    const Node* from = at != nullptr ? at->_at : nullptr;
    const Node* node = nullptr;
    const Node* hole = nullptr;
    if (from != nullptr) {
        // From the cursor: the object itself or the one after it, or a hole
        // the object before it covers.
        if (same_key(from->first, name)) {
            node = from;
        } else if (from->second.next == Entry::Object && same_key(from->second.to->first, name)) {
            node = from->second.to;
        } else {
            hole = covering_from(from, name, true);
        }
    }
    if (node == nullptr && hole == nullptr) {
        // One search: the object, or else the one covering the name.
        ++_searches;
        auto it = _entries.lower_bound(name);
        if (it != _entries.end() && same_key(it->first, name)) {
            node = &*it;
            // The name may be here only as the start or end of a link. An earlier link that passes
            // over it still shows there is no such object, while one ending at it leaves the
            // answer unknown.
            if (!node->second.has_value) hole = covering_before(it, name);
        } else {
            hole = covering_before(it, name);
        }
    }
    if (node != nullptr && node->second.has_value) {
        if (at != nullptr) at->_at = node;
        ++_answered;
        *borrowed = true;
        return borrow_binding(*node, out);
    }
    // Nothing lies between an object and the next one the agent named.
    if (hole == nullptr) return false;
    // Parks the cursor on the covering node, so a following name in the same gap, or the object
    // that ends it, is found without a search.
    if (at != nullptr) at->_at = hole;
    ++_answered;
    return make_exception(name, ASNTYPE_NOSUCHINSTANCE, out);
}

void AnswerStore::prefetch(const Cursor* cells, std::size_t count) const {
    // Two passes: the second reads each node to reach its name and successor, so the first starts
    // loading them all before any is waited for.
    for (std::size_t i = 0; i < count; ++i) {
        if (cells[i]._at != nullptr) __builtin_prefetch(cells[i]._at);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Node* at = cells[i]._at;
        if (at == nullptr) continue;
        __builtin_prefetch(at->first.data());
        if (at->second.next == Entry::Object) __builtin_prefetch(at->second.to);
    }
}

void AnswerStore::keep_row(const Cursor* cells, std::size_t count) {
    if (count < 2 || cells[0]._at == nullptr) return;
    // The store's own node: only the reader's handle on it is const.
    auto* first = const_cast<Node*>(cells[0]._at);
    // The first row kept stays; a later GET that starts at the same object with other columns does
    // not replace it.
    if (!first->second.row.empty()) return;
    // Checks every cell before storing any, so a kept row has no null node.
    for (std::size_t i = 0; i < count; ++i) {
        if (cells[i]._at == nullptr) return;
    }
    first->second.row.reserve(count);
    for (std::size_t i = 0; i < count; ++i) first->second.row.push_back(cells[i]._at);
}

bool AnswerStore::row_of(const Cursor& first, std::vector<Cursor>* cells) const {
    if (first._at == nullptr || first._at->second.row.empty()) return false;
    const std::vector<const Node*>& row = first._at->second.row;
    cells->resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) (*cells)[i]._at = row[i];
    return true;
}

bool AnswerStore::knows_next(const OidKey& name) const {
    return covering(name, false) != nullptr;
}

bool AnswerStore::get_next(const OidKey& name, SnmpVarBind* out, bool* borrowed, Cursor* at) const {
    *borrowed = false;
    std::memset(out, 0, sizeof *out);
    const Node* from = at != nullptr ? at->_at : nullptr;
    const Node* c = from != nullptr ? covering_from(from, name, false) : nullptr;
    // A cursor that does not cover the name falls back to a full search, so an unrelated cursor
    // costs time but does not change the answer.
    if (c == nullptr) c = covering(name, false);
    if (c == nullptr) return false;
    if (c->second.next == Entry::End) {
        if (at != nullptr) at->_at = c;
        ++_answered;
        return make_exception(name, ASNTYPE_ENDOFMIBVIEW, out);
    }
    const Node* next = c->second.to;
    if (!next->second.has_value) return false;
    if (at != nullptr) at->_at = next;
    ++_answered;
    *borrowed = true;
    return borrow_binding(*next, out);
}

AnswerStore::Place AnswerStore::recent(const OidKey& name) {
    // Newest first: a column stream's next fact starts where its last ended.
    for (std::size_t step = 1; step <= kRecent; ++step) {
        // Adding kRecent before subtracting keeps the unsigned index from wrapping: with
        // _recent_next at 0, step 1 reads slot 31.
        const Place p = _recent[(_recent_next + kRecent - step) % kRecent];
        if (p != _entries.end() && same_key(p->first, name)) return p;
    }
    return _entries.end();
}

void AnswerStore::note_recent(Place p) {
    _recent[_recent_next] = p;
    _recent_next = (_recent_next + 1) % kRecent;
}

// Tries the cheap places first: just after `near`, then the recent ring, then a full find. Returns
// the end only when a new node is needed and the store is full, which callers must check before
// using the result.
AnswerStore::Place AnswerStore::place_of(const OidKey& name, Place near) {
    Place it = _entries.end();
    if (near != _entries.end()) {
        // Just after `near`: a hint costs a comparison or two when right.
        Place after = std::next(near);
        if (after != _entries.end() && same_key(after->first, name)) {
            it = after;
        } else if (less(near->first, name) &&
                   (after == _entries.end() || less(name, after->first))) {
            // `near` and its follower are neighbours with the name between them, so it is surely
            // new.
            if (!room()) return _entries.end();
            it = _entries.emplace_hint(after, name, Entry{});
            it->second.ids.assign(name.begin(), name.end());
        }
    }
    if (it == _entries.end()) {
        // Learned lately (a stream's last object is its next fact's start).
        const Place seen = recent(name);
        // Already in the ring, so it is not noted again and pushes out no other place.
        if (seen != _entries.end()) return seen;
    }
    if (it == _entries.end()) {
        it = _entries.find(name);
        if (it == _entries.end()) {
            if (!room()) return _entries.end();
            it = _entries.emplace(name, Entry{}).first;
            it->second.ids.assign(name.begin(), name.end());
        }
    }
    note_recent(it);
    return it;
}

void AnswerStore::learn_value(const OidKey& name, const AsnAny& value) {
    const Place p = place_of(name, _entries.end());
    if (p != _entries.end()) set_value(&p->second, value);
}

void AnswerStore::learn_next(const OidKey& from, const OidKey& to, const AsnAny& value,
                             bool keep_known) {
    // Refuses a step back or in place, so every link goes forward in OID order, which the covering
    // tests rely on.
    if (!less(from, to)) return;
    const Place f = place_of(from, _entries.end());
    if (f == _entries.end()) return;
    // When there is no room for `to`, a newly made `from` stays behind as a bare node, which
    // answers nothing but counts in size().
    const Place t = place_of(to, f);
    if (t == _entries.end()) return;
    if (!keep_known || !t->second.has_value) set_value(&t->second, value);
    f->second.next = Entry::Object;
    f->second.to = &*t;
}

void AnswerStore::learn_link(const OidKey& from, const OidKey& to) {
    if (!less(from, to)) return;
    const Place f = place_of(from, _entries.end());
    if (f == _entries.end()) return;
    const Place t = place_of(to, f);
    if (t == _entries.end()) return;
    f->second.next = Entry::Object;
    f->second.to = &*t;
}

void AnswerStore::learn_end(const OidKey& from) {
    const Place f = place_of(from, _entries.end());
    if (f == _entries.end()) return;
    // Overwrites an earlier link too, so the latest fact about `from` wins.
    f->second.next = Entry::End;
    f->second.to = nullptr;
}

}  // namespace trellproto

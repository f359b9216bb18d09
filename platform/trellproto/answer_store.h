// What one agent answered within one configuration request: values of
// objects and "the object after X is Y" facts, learned from GET, GETNEXT and
// GETBULK answers.  Later GETs and GETNEXTs of the same request are answered
// from it when it knows the answer, and go to the agent when it does not.
//
// Objects are kept by OID in binary form, in OID order; each knows the
// object after it.  A reader walking a table keeps a cursor per binding of
// its request: the same binding of its next request (the next row) is
// found by following the object after the one answered last, without a
// search, so a walk costs a search only where it starts.
#ifndef TRELL_TRELLPROTO_ANSWER_STORE_H
#define TRELL_TRELLPROTO_ANSWER_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/snmp_types.h"

namespace trellproto {

// An object identifier as 32-bit sub-identifiers; compares in OID order.
using OidKey = std::u32string;

OidKey key_of(const uint32_t* ids, uint32_t length);

// OID order, sub-identifier by sub-identifier.
struct OidLess {
    bool operator()(const OidKey& a, const OidKey& b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return a[i] < b[i];
        }
        return a.size() < b.size();
    }
};

class AnswerStore {
    struct Entry;
    using Node = std::pair<const OidKey, Entry>;

  public:
    // At most this many objects are kept (a whole array, with room); beyond
    // it nothing more is learned and requests go to the agent.
    static constexpr std::size_t kMaxEntries = 1000000;

    AnswerStore();
    AnswerStore(const AnswerStore&) = delete;
    AnswerStore& operator=(const AnswerStore&) = delete;

    // Where one binding of a reader's request was answered.  Empty at
    // first; only the store that set it reads it.
    class Cursor {
        friend class AnswerStore;
        const Node* _at = nullptr;
    };

    // The answer a GET of `name` would get, in `out`.  A name lying between
    // an object and the next one the agent named is noSuchInstance.  False
    // when the answer is not known.  The name and value of an object the
    // store holds point into the store (*borrowed true): they stay valid
    // while the store lives and that object is not learned again, and are
    // not released; otherwise (*borrowed false) they are allocated and the
    // caller releases them.  With `at`, the search starts from the cursor
    // and the cursor moves to where the answer was found.
    bool get(const OidKey& name, SnmpVarBind* out, bool* borrowed, Cursor* at = nullptr) const;

    // The answer a GETNEXT of `name` would get, the same way.  False when
    // not known.
    bool get_next(const OidKey& name, SnmpVarBind* out, bool* borrowed, Cursor* at = nullptr) const;

    // Asks the processor for what get() from each of `cells` reads first
    // (the cursor's object and its name), all at once, so that a GET of a
    // row waits for that memory once rather than once a binding.  Changes
    // no answer.
    void prefetch(const Cursor* cells, std::size_t count) const;

    // A GET of several objects answered through `cells` (one cursor per
    // binding, cells[0] at the first binding's object): kept with that
    // object, so that a later GET of the same row finds each binding from
    // there.  row_of sets `cells` (resized) to what was kept for the object
    // at `first`; false when nothing was.
    void keep_row(const Cursor* cells, std::size_t count);
    bool row_of(const Cursor& first, std::vector<Cursor>* cells) const;

    // True when get_next(name) would answer.
    bool knows_next(const OidKey& name) const;

    // Learns that `name` has `value` (an exception for a missing object).
    void learn_value(const OidKey& name, const AsnAny& value);

    // Learns that the object after `from` is `to`, whose value is `value`
    // (an object after `from` in OID order).  With `keep_known`, a value
    // already known for `to` stays.
    void learn_next(const OidKey& from, const OidKey& to, const AsnAny& value,
                    bool keep_known = false);

    // Learns that the object after `from` is `to` without its value: a GET
    // of `to` and a GETNEXT of `from` stay unknown until learn_next or
    // learn_value gives it, a GET of what lies between is noSuchInstance.
    void learn_link(const OidKey& from, const OidKey& to);

    // Learns that nothing follows `from`: endOfMibView.
    void learn_end(const OidKey& from);

    std::size_t size() const { return _entries.size(); }

    // Objects whose value is known.
    std::size_t values() const { return _values; }

    // Searches of the store by OID so far (a cursor that finds the answer
    // by following the next object makes none), and bindings answered.
    std::size_t searches() const { return _searches; }
    std::size_t answered() const { return _answered; }

    // Read-ahead state of this agent: tables (by walked column) whose
    // read-ahead was dropped, tables whose columns were fetched (or tried),
    // whether a fetch brought more rows than the walked one, and how many
    // the last one brought.
    std::set<OidKey> no_read_ahead;
    std::set<OidKey> fetched;  // at most kMaxEntries
    bool bulk_brought_rows = false;
    std::size_t last_rows = 0;   // objects of the walked column the last fetch brought
    bool fetched_ahead = false;  // the tables of table_roots.h were fetched (or tried)

  private:
    struct Entry {
        bool has_value = false;
        uint8_t type = 0;
        uint64_t scalar = 0;              // integer kinds and Counter64
        std::string octets;               // octet-string kinds
        std::vector<uint32_t> value_ids;  // an OID value
        std::vector<uint32_t> ids;        // the key, as an answer's name points to it
        enum Next : uint8_t { Unknown, Object, End } next = Unknown;
        const Node* to = nullptr;  // the next object's node
        // With the first object of a GET of a row: where each binding of
        // that GET was answered.
        std::vector<const Node*> row;
    };
    // The node whose `next` covers `name`: the nearest one at or before it
    // (strictly before with `strict`) that knows its next object, when that
    // object lies beyond `name`.
    const Node* covering(const OidKey& name, bool strict) const;
    // The same from a cursor's node, without a search: that node or the
    // one after it, when either covers `name`.
    static const Node* covering_from(const Node* at, const OidKey& name, bool strict);
    // The node covering `name` among those before `it` (no search).
    const Node* covering_before(std::map<OidKey, Entry, OidLess>::const_iterator it,
                                const OidKey& name) const;
    using Place = std::map<OidKey, Entry, OidLess>::iterator;
    // The node of `name`, made when new; `near`, when not the end, is a
    // place at or before where it belongs (learning goes forward).
    Place place_of(const OidKey& name, Place near);
    // A place learned lately whose key is `name`, else the end.
    Place recent(const OidKey& name);
    void note_recent(Place p);
    bool room() const { return _entries.size() < kMaxEntries; }
    void set_value(Entry* e, const AsnAny& value);
    static bool borrow_binding(const Node& node, SnmpVarBind* out);
    static bool make_exception(const OidKey& name, uint8_t type, SnmpVarBind* out);

    std::map<OidKey, Entry, OidLess> _entries;
    // Storage of values learned again with a change: an answer may still
    // point into it.
    std::vector<std::string> _retired_octets;
    std::vector<std::vector<uint32_t>> _retired_ids;
    // The places learned last: the next fact of a column stream starts
    // where its last one ended.
    static constexpr std::size_t kRecent = 32;
    Place _recent[kRecent];
    std::size_t _recent_next = 0;
    std::size_t _values = 0;
    mutable std::size_t _searches = 0;
    mutable std::size_t _answered = 0;
};

}  // namespace trellproto

#endif

// What one agent answered within one configuration request: values of
// objects and "the object after X is Y" facts, learned from GET, GETNEXT and
// GETBULK answers.  Later GETs and GETNEXTs of the same request are answered
// from it when it knows the answer, and go to the agent when it does not.
#ifndef TRELL_TRELLPROTO_ANSWER_STORE_H
#define TRELL_TRELLPROTO_ANSWER_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/snmp_types.h"

namespace trellproto {

// An object identifier as 32-bit sub-identifiers; compares in OID order.
using OidKey = std::u32string;

OidKey key_of(const uint32_t* ids, uint32_t length);

class AnswerStore {
  public:
    // At most this many objects are kept (a whole array, with room); beyond
    // it nothing more is learned and requests go to the agent.
    static constexpr std::size_t kMaxEntries = 1000000;

    // The answer a GET of `name` would get, in `out` (name and value
    // allocated; the caller releases it).  A name lying between an object
    // and the next one the agent named is noSuchInstance.  False when the
    // answer is not known.
    bool get(const OidKey& name, SnmpVarBind* out) const;

    // The answer a GETNEXT of `name` would get.  False when not known.
    bool get_next(const OidKey& name, SnmpVarBind* out) const;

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

    // Read-ahead state of this agent: tables (by walked column) whose
    // read-ahead was dropped, tables whose columns were fetched (or tried),
    // whether a fetch brought more rows than the walked one, and how many
    // the last one brought.
    std::set<OidKey> no_read_ahead;
    std::set<OidKey> fetched;  // at most kMaxEntries
    bool bulk_brought_rows = false;
    std::size_t last_rows = 0;  // objects of the walked column the last fetch brought

  private:
    struct Entry {
        bool has_value = false;
        uint8_t type = 0;
        uint64_t scalar = 0;  // integer kinds and Counter64
        std::string octets;   // octet-string kinds; OIDs as 32-bit ids
        enum Next : uint8_t { Unknown, Object, End } next = Unknown;
        const OidKey* to = nullptr;  // the key of the next object's entry
    };
    // The entry whose `next` covers `name`: the nearest one at or before it
    // (strictly before with `strict`) that knows its next object, when that
    // object lies beyond `name`.
    const Entry* covering(const OidKey& name, bool strict) const;
    bool room() const { return _entries.size() < kMaxEntries; }
    static void set_value(Entry* e, const AsnAny& value);
    static bool make_binding(const OidKey& name, const Entry* value, uint8_t type,
                             SnmpVarBind* out);

    std::map<OidKey, Entry> _entries;
};

}  // namespace trellproto

#endif

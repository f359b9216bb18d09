// The differences between two documents of one controller, as records:
// what trell diff prints, in text or JSON, and what the change test of
// trell collect looks at.
#ifndef TRELL_INSPECT_DOCUMENT_DIFF_H
#define TRELL_INSPECT_DOCUMENT_DIFF_H

#include <optional>
#include <string>
#include <vector>

#include "platform/trell/inspect/document.h"
#include "platform/trell/inspect/volatile_attributes.h"

namespace trell {

struct Change {
    enum class Kind {
        Changed,  // "~": an attribute's value
        State,    // "~": a block's state: absent, complete, cut short, failed
        Added,    // "+": a row only in the new document
        Removed,  // "-": a row only in the old one
    };
    Kind kind = Kind::Changed;
    // The block; the root element's name for the root's own attributes.
    std::string block;
    // The row's key ("name=value name=value" of its index attributes, a
    // key seen again in a block numbered " #2"); none for an element's own
    // attributes and a block's state.
    std::optional<std::string> key;
    std::string attribute;  // Changed: the attribute's name
    // Changed: the values, none where the attribute is absent; State: the
    // states.
    std::optional<std::string> old_value, new_value;
    // Added, Removed: the row's attributes after its index attributes, the
    // hidden ones left out.
    Attributes values;

    bool operator==(const Change& other) const;
    bool operator!=(const Change& other) const { return !(*this == other); }
};

// The changes from old document `a` to new document `b`, in order: the
// changes of condition cells (is_condition_column) first, then the root's
// attributes, then block by block (those of `a` first, each in
// document order) its state, its own attributes, its rows of `a` (changed
// or removed) and its rows only in `b`.  Attributes `hidden` hides are not
// compared.  Time linear in the rows of both.
std::vector<Change> compare_documents(const Document& a, const Document& b,
                                      const AttributeFilter& hidden);

// True for the change of a condition cell.
bool is_condition_change(const Change& change);

// `changes` with the condition changes first, each part in its order.
std::vector<Change> conditions_first(std::vector<Change> changes);

// What trell diff prints for `change`, without a line end:
//   ~ BLOCK[: KEY]: ATTRIBUTE: OLD → NEW   ("(none)" for an absent value;
//                                          a condition's in words: "OK (2)")
//   ~ BLOCK: OLD STATE → NEW STATE
//   - BLOCK: KEY    and    + BLOCK: KEY
// a row's line followed by one line "    NAME=VALUE" for each of its values.
std::string change_text(const Change& change);

}  // namespace trell

#endif

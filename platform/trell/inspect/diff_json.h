// trell diff --json and trell changes --json: the changes as JSON, and
// read back (the two ways round give the same changes).
//
//   change:      {"change": "changed", "block": B, "key": K|null,
//                 "attribute": A, "old": V|null, "new": V|null}
//                {"change": "state", "block": B, "old": S, "new": S}
//                {"change": "added"|"removed", "block": B, "key": K,
//                 "attributes": {NAME: VALUE, ...}}
//   documents:   {"old": PATH, "new": PATH, "changes": [change, ...]}
//   array:       {"target": T, "agent": A, "array_wide": [change, ...],
//                 "controllers": [{"tag": TAG, "old": PATH, "new": PATH,
//                                  "changes": [change, ...]}, ...]}
#ifndef TRELL_INSPECT_DIFF_JSON_H
#define TRELL_INSPECT_DIFF_JSON_H

#include <nlohmann/json.hpp>
#include <string>

#include "platform/trell/inspect/array_diff.h"

namespace trell {

nlohmann::ordered_json change_json(const Change& change);

// False with *error (one line naming the field) when `j` is no change.
bool change_from_json(const nlohmann::ordered_json& j, Change* change, std::string* error);

// The documents form; with `tag`, "tag" first (a controller of an array).
nlohmann::ordered_json document_diff_json(const DocumentDiff& diff, bool tag);

nlohmann::ordered_json array_diff_json(const ArrayDiff& diff);

// False with *error when `j` is not the array form.
bool array_diff_from_json(const nlohmann::ordered_json& j, ArrayDiff* diff, std::string* error);

}  // namespace trell

#endif

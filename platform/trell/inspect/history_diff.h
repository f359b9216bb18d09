// An array's history in the store compared: what trell diff --latest and
// trell changes print.
#ifndef TRELL_INSPECT_HISTORY_DIFF_H
#define TRELL_INSPECT_HISTORY_DIFF_H

#include <optional>
#include <string>
#include <vector>

#include "platform/store/store_history.h"
#include "platform/trell/inspect/array_diff.h"

namespace trell {

// For each controller of `array` that has two documents to compare
// (documents_to_compare with `since`), compares them, read from the store
// `store`, into *diff, and gathers the array-wide changes.  The tags of the
// controllers with nothing to compare go to *alone.  False with a one-line
// *error when a document cannot be read.
bool compare_history(const std::string& store, const ArrayHistory& array,
                     std::optional<double> since, const AttributeFilter& hidden, ArrayDiff* diff,
                     std::vector<std::string>* alone, std::string* error);

}  // namespace trell

#endif

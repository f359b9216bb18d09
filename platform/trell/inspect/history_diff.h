// An array's history in the store compared: what trell diff --latest and
// trell changes print.
#ifndef TRELL_INSPECT_HISTORY_DIFF_H
#define TRELL_INSPECT_HISTORY_DIFF_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/store_history.h"
#include "platform/trell/inspect/array_diff.h"

namespace trell {

// What a comparison read: documents parsed, and pairs found alike by their
// SHA-256 in the index and so not read.
struct HistoryWork {
    std::size_t documents_read = 0;
    std::size_t pairs_alike = 0;
};

// For each controller of `array` that has two documents to compare
// (documents_to_compare with `since`), compares them, read from the store
// `store`, into *diff, and gathers the array-wide changes.  Two documents
// whose index lines give one SHA-256 are alike without being read (each
// file is only looked up, so that one gone is still named).  The tags of
// the controllers with nothing to compare go to *alone.  False with a
// one-line *error when a document cannot be read.  The work done is added
// to *work when given.
bool compare_history(const std::string& store, const ArrayHistory& array,
                     std::optional<double> since, const AttributeFilter& hidden, ArrayDiff* diff,
                     std::vector<std::string>* alone, std::string* error,
                     HistoryWork* work = nullptr);

}  // namespace trell

#endif

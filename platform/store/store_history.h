// The store's index read as each array's history: the documents of each
// of its controllers, oldest first, and which two of them to compare.
#ifndef TRELL_STORE_STORE_HISTORY_H
#define TRELL_STORE_STORE_HISTORY_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/store_index_reader.h"

namespace trell {

struct ControllerHistory {
    std::string tag;
    std::vector<const IndexEntry*> documents;  // in index order: the newest last
};

struct ArrayHistory {
    std::string target;                          // the array's name, else its agent
    std::string agent;                           // of its newest document
    std::vector<ControllerHistory> controllers;  // in the order first seen
};

// The arrays of `entries`, each known by its name (else its agent), in
// the order first seen; the lines of trap documents are not of any
// array and are passed over.  The histories point into `entries`.
std::vector<ArrayHistory> arrays_in_index(const std::vector<IndexEntry>& entries);

// The documents of a controller to compare, older first: without `since`
// the newest and the one before it; with it the newest and the newest one
// collected at or before `since` (seconds since the epoch), or the first
// when none was.  {nullptr, nullptr} when there is nothing to compare.
std::pair<const IndexEntry*, const IndexEntry*> documents_to_compare(
    const ControllerHistory& controller, std::optional<double> since);

// An index line's collected_at ("2026-12-22T11:30:37.123Z") as seconds
// since the epoch; false when it is not of that form.
bool parse_collected_at(const std::string& text, double* seconds);

}  // namespace trell

#endif

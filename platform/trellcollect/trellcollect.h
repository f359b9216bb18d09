// Host-side settings and results of the collect store (CollectFile is in
// host/collect_file.h).
#ifndef TRELL_TRELLCOLLECT_H
#define TRELL_TRELLCOLLECT_H

#include <cstddef>
#include <string>
#include <vector>

namespace trellcollect {

// Stores documents in `dir`, created if missing.  False when it cannot be
// created; the store is then unchanged.  Default: "./collected".
bool set_directory(const std::string& dir);
std::string directory();

// Final paths of the documents committed since start (or the last reset),
// in commit order.
std::vector<std::string> committed_paths();

struct Counts {
    std::size_t committed;
    std::size_t discarded;         // dropped, also when a commit failed
    std::size_t tagged_created;    // documents created with a tag
    std::size_t tagged_discarded;  // of those, dropped
};
Counts counts();

void reset();

// `text` with every character outside A-Za-z0-9.- replaced by '_', so a
// name made from it cannot leave the store directory.
std::string sanitize(const std::string& text);

}  // namespace trellcollect

#endif

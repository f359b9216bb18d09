// Reading the store's index, OUT/index.jsonl: one JSON object a line.
#ifndef TRELL_STORE_STORE_INDEX_READER_H
#define TRELL_STORE_STORE_INDEX_READER_H

#include <cstddef>
#include <string>
#include <vector>

namespace trell {

// One line of the index.
struct IndexEntry {
    std::string path;  // relative to the store
    std::string kind, agent, name, tag, collected_at, sha256;
    double duration = 0;
    unsigned long long bytes = 0;
    bool incomplete = false;
};

// The index kind of a trap's document (trell listen's, and trell consume's
// of one); every other kind is an array's configuration.
constexpr char kTrapIndexKind[] = "trap";

// Whether the line is of an array's document, not a trap's: what every
// reader of the store's arrays (their histories, changes, pages) takes.
inline bool is_array_document(const IndexEntry& entry) {
    return entry.kind != kTrapIndexKind;
}

// The lines of the index that were not taken.
struct IndexSkipped {
    std::vector<std::size_t> lines;  // numbers (from 1) of the complete lines skipped
    bool cut_short = false;          // a last line without its newline was left out
};

// Every complete line of DIR/index.jsonl that is an index line, in the
// order written.  A line that is not a JSON object, or whose path is not
// the name of a file in the store, or that has a field of the wrong type,
// is skipped; so is a last line cut short by a crash.  The skipped lines
// go to *skipped; without it, the complete lines skipped are warned about
// in one log record.  False with *error when the file cannot be read, is a
// symbolic link or is not a regular file.
bool read_store_index(const std::string& dir, std::vector<IndexEntry>* entries, std::string* error,
                      IndexSkipped* skipped = nullptr);

// The entry of one index line (without its newline); false when the line
// is not an index line (as read_store_index skips it).
bool parse_index_line(const std::string& line, IndexEntry* entry);

// The warning about `count` lines of the index file `index` that are not
// index lines, `first` the numbers of the first of them (five are named):
// "INDEX: skipped 9 lines that are not index lines (lines 2, 3, 4, 5, 6
// and 4 more)".
std::string skipped_index_warning(const std::string& index, const std::vector<std::size_t>& first,
                                  std::size_t count);

// The entries of the index text `text` (as read_store_index takes them).
std::vector<IndexEntry> parse_store_index(const std::string& text, IndexSkipped* skipped);

}  // namespace trell

#endif

// Rewriting a JSON-lines file of the store (index.jsonl, traps.jsonl) while
// its appenders run: under the appenders' own lock (flock on the file), the
// lines kept are written to a temporary file in the store, synced, renamed
// over the name, and the directory synced, so a reader sees the old file or
// the new one and never a torn one.  An appender that waited on the lock
// finds its descriptor no longer names the file and reopens it.
#ifndef TRELL_STORE_JSONL_REWRITE_H
#define TRELL_STORE_JSONL_REWRITE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trell {

// Marks the lines to leave out: `drop` has one element per line of `lines`
// (complete lines, without their newline), all false on the call; `inode`
// is the file's (0 for a missing one).
using LineChooser = std::function<void(const std::vector<std::string>& lines,
                                       std::vector<bool>* drop, int64_t inode)>;

struct RewriteResult {
    std::size_t lines = 0;    // complete lines the file held
    std::size_t dropped = 0;  // of those, left out
    bool cut_short = false;   // a last line without its newline was found (and left out)
    bool replaced = false;    // the file was replaced
};

// Calls `choose` with the lines of the file `name` in the directory
// `dir_fd` (shown as `shown`, the store's path) as they stand under the
// lock, and replaces the file by the lines kept, keeping its mode (and its
// owner when run as root).  Nothing is written when no line is dropped and
// none was cut short, nor with `dry_run`.  A missing file is an empty one.
// False with *error (one line) when the file is a link or not a regular
// file, or cannot be read or replaced; the file then stands as it was and
// no temporary file is left.
bool rewrite_jsonl(int dir_fd, const std::string& shown, const char* name,
                   const LineChooser& choose, bool dry_run, RewriteResult* result,
                   std::string* error);

}  // namespace trell

#endif

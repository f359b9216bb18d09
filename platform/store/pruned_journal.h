// The store's record of what prune took out of index.jsonl, traps.jsonl
// and runs.jsonl without rewriting them: OUT/pruned.jsonl, append-only, one JSON line a
// prune run.  A run's line names each file by its identity (digests of its
// first line and of the last line it takes out, with where that one
// starts: a copy of the file is the same file, a compacted one is not),
// the line numbers taken out of it as ranges,
// and the documents the run removes; a second, short line tells that the
// run's documents are gone.  The catalogue leaves the lines it names out
// (a line naming a file that is no longer the one standing is of no
// effect); a compaction rewrites a file without them and takes the file's
// part out of pruned.jsonl.
#ifndef TRELL_STORE_PRUNED_JOURNAL_H
#define TRELL_STORE_PRUNED_JOURNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trell {

constexpr char kPrunedJournal[] = "pruned.jsonl";

// Lines first to last, from 1, both taken out.
using LineRange = std::pair<std::size_t, std::size_t>;

// Which file a run's line is about: the digest of its first line
// (line_digest), and of the line that starts at byte `at`.
struct JournalIdentity {
    std::string first;
    int64_t at = 0;
    std::string last;
    bool operator==(const JournalIdentity& o) const {
        return first == o.first && at == o.at && last == o.last;
    }
};

// What a run took out of one file.
struct PrunedFile {
    std::string name;  // index.jsonl, traps.jsonl or runs.jsonl
    JournalIdentity identity;
    std::vector<LineRange> lines;  // ascending, apart
};

// One line of pruned.jsonl: a run's record, or (`removed` set, nothing
// else) the word that run `run`'s documents are gone.
struct PrunedLine {
    std::string run;   // the run's name: its time and process
    std::string time;  // when it ran
    std::vector<PrunedFile> files;
    std::vector<std::string> documents;  // store paths the run removes
    bool removed = false;
};

// The ranges that cover the ascending line numbers `lines`.
std::vector<LineRange> line_ranges(const std::vector<std::size_t>& lines);
// The lines `ranges` cover.
std::size_t lines_in(const std::vector<LineRange>& ranges);
// Whether `line` is in `ranges` (ascending).
bool in_ranges(const std::vector<LineRange>& ranges, std::size_t line);

// A line's text (one JSON object, with its '\n') and back; false for a
// line that is no pruned.jsonl line.
std::string pruned_line_text(const PrunedLine& line);
bool parse_pruned_line(const std::string& text, PrunedLine* line);

// The digest that names a line: of the line with its newline, at most
// 4096 bytes of it, out of `line_and_more` (what follows the newline is
// not read); of "" for none.
std::string line_digest(const std::string& line_and_more);
// The identity of the file open at `fd` by its line that starts at byte
// `at`; false when it cannot be read.
bool journal_identity(int fd, int64_t at, JournalIdentity* id);
// Whether the file open at `fd` is the one `id` names.
bool names_file(int fd, const JournalIdentity& id);

// The whole lines of DIR/pruned.jsonl, parsed (lines that are none left
// out); none for a missing file.  False with *error when it cannot be read.
bool read_pruned_journal(const std::string& dir, std::vector<PrunedLine>* lines,
                         std::string* error);

// Appends `line` to pruned.jsonl of the store open as `dir_fd` (shown as
// `dir`), synced (fdatasync; the directory too when the file is new); a
// torn last line a crash left is cut first.  False with *error (one line)
// when it cannot be written whole: then the file ends as it began.
bool append_pruned_line(int dir_fd, const std::string& dir, const PrunedLine& line,
                        std::string* error);

// Replaces pruned.jsonl with `lines` at once (renamed over it, synced);
// removes it when `lines` is empty.  False with *error.
bool replace_pruned_journal(const std::string& dir, const std::vector<PrunedLine>& lines,
                            std::string* error);

// Whether line `line` (from 1) of the store's traps.jsonl or index.jsonl
// at `path` is taken out by a run's record of pruned.jsonl beside it that
// names the file standing there now.
bool journal_line_pruned(const std::string& path, std::size_t line);

}  // namespace trell

#endif

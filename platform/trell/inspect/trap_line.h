// trell show of a trap-log line: OUT/traps.jsonl:LINE, LINE the line's
// number (from 1) or the trap's id.
#ifndef TRELL_INSPECT_TRAP_LINE_H
#define TRELL_INSPECT_TRAP_LINE_H

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace trell {

// One trap of the log, with the count its fold window gave it.
struct TrapLine {
    std::size_t number = 0;         // its line, from 1
    nlohmann::ordered_json fields;  // the line as written
    uint64_t repeats = 1;           // copies in all (the repeat_of lines that follow it)
};

// Whether `arg` names a trap-log line: "PATH:LINE" where PATH, a file whose
// name ends in ".jsonl", exists and `arg` itself does not.
bool names_trap_line(const std::string& arg, std::string* path, std::string* line);

// Reads the trap of `path` at `line` (a number from 1, or an id), and its
// repeat count from the lines after it.  False with a one-line *error
// ("PATH: no line 7", "PATH line 3: not a trap", "PATH: not a regular
// file").
bool read_trap_line(const std::string& path, const std::string& line, TrapLine* out,
                    std::string* error);

// What trell show prints for a trap: its fields a line each and its
// bindings as a table, or with `json` the line itself with "repeats".
void print_trap_line(const TrapLine& trap, bool json, std::FILE* out);

}  // namespace trell

#endif

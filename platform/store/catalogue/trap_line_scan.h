// A trap-log line read without a JSON tree, for the catalogue's ingest:
// the lines trell listen writes (flat objects of plain strings, whole
// numbers and booleans, bindings of plain strings) are read in one pass;
// anything else (escapes of \u, bytes past ASCII, nested values, a key
// twice, a field of another type) is left to the JSON parser, so that
// every line is read as parse_trap_json reads it.
#ifndef TRELL_STORE_CATALOGUE_TRAP_LINE_SCAN_H
#define TRELL_STORE_CATALOGUE_TRAP_LINE_SCAN_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/store/trap_log_reader.h"

namespace trell {

// What a line was found to be.
enum class ScannedLine {
    Trap,      // a trap: *record, and *id when has_id
    Repeat,    // a repeat line: repeat_of and repeats
    NotATrap,  // a JSON object that is neither
    Unsure,    // not of the plain shape: read it with the JSON parser
};

struct ScannedTrap {
    bool has_id = false;
    std::string id;
    TrapLogRecord record;
    std::string repeat_of;
    uint64_t repeats = 0;
};

// Reads `text` (a line without its '\n') into *out.  *out is reused from
// line to line: its strings keep their storage.
ScannedLine scan_trap_line(std::string_view text, ScannedTrap* out);

}  // namespace trell

#endif

// Reading the trap log, OUT/traps.jsonl: one JSON object for each accepted
// trap (time, sender, port, version, masked community, trap OID, bindings,
// the document written or "unknown", and "repeats" when folded).
#ifndef TRELL_STORE_TRAP_LOG_READER_H
#define TRELL_STORE_TRAP_LOG_READER_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trell {

struct TrapBinding {
    std::string oid, type, value;
};

struct TrapLogRecord {
    std::string time, sender, version, community, trap_oid, document;
    unsigned long long port = 0, repeats = 0;
    bool unknown = false;
    std::vector<TrapBinding> bindings;
};

// Every complete line of DIR/traps.jsonl that is a trap, in the order
// written; lines that are not (and a last line cut short) are skipped.  A
// missing file is an empty log.  False with *error when the file cannot be
// read, is a symbolic link or is not a regular file.
bool read_trap_log(const std::string& dir, std::vector<TrapLogRecord>* entries, std::string* error);

// The entry of one line (without its newline); false when it is no trap.
bool parse_trap_line(const std::string& line, TrapLogRecord* entry);

// The same of a line already parsed.
bool parse_trap_json(const nlohmann::json& line, TrapLogRecord* entry);

}  // namespace trell

#endif

// The dictionary of the traps the module can describe.
#ifndef VORLAN_TRAP_TRAP_DICTIONARY_H
#define VORLAN_TRAP_TRAP_DICTIONARY_H

#include <cstddef>

// One known trap.  No text holds a line break, '&', '<', '>' or '"', so the
// writer can put them into a document as they stand.
struct TrapDefinition {
    const char* mib;                 // MIB module that defines the trap
    const char* trapName;            // the trap's name in that module
    const char* trapOid;             // identifier text, ".1.3.6..."
    const char* const* parameters;   // names of the trap's bindings, or null
    std::size_t expectedParameters;  // number of names; 0 exactly when null
    const char* description;         // one line of English
};

// The 63 known traps, sorted by MIB; constant for the life of the module.
extern const TrapDefinition trapList[];
extern const std::size_t trapListLength;

// The index of the first entry at or after `from` whose identifier text is
// exactly `trapOid`; trapListLength when there is none.  The writer
// describes a trap once for every entry this finds.
std::size_t findTrap(const char* trapOid, std::size_t from);

#endif

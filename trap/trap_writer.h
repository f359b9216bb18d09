// Writing the document of one received trap.
#ifndef VORLAN_TRAP_TRAP_WRITER_H
#define VORLAN_TRAP_TRAP_WRITER_H

#include "trap/trap_record.h"

// Writes the trap document of `record` once for every dictionary entry of
// its identifier.  True when the trap is unknown or every document was
// stored; false when `record` is null, the trap has no identifier, or a
// document could not be stored.
bool writeTrap(const TrapRecord* record);

#endif

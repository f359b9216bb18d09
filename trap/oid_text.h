// The trap identifier text of a trap record.
#ifndef VORLAN_TRAP_OID_TEXT_H
#define VORLAN_TRAP_OID_TEXT_H

#include "trap/trap_record.h"

// The record's `enterprise` as ".1.3.6..." in memory from malloc, which the
// caller frees; null when it has no sub-identifiers or memory runs out.
// Reads nothing else of the record.
char* oid_to_str(const TrapRecord* record);

#endif

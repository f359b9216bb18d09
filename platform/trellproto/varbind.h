// Conversion between the SNMP stack's bindings and the shared types.
#ifndef TRELL_TRELLPROTO_VARBIND_H
#define TRELL_TRELLPROTO_VARBIND_H

// The SNMP stack wants its configuration header first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <cstddef>
#include <cstdint>

#include "host/snmp_types.h"

namespace trellproto {

// Releases what a converted binding owns (its name and value storage); the
// binding itself is not freed.
void release_binding(SnmpVarBind& binding);

// Fills `out` from `variable`, allocating name and value storage.  False
// when memory runs out or the variable is malformed; what was allocated is
// then still in `out` for release_binding.
bool convert_binding(const netsnmp_variable_list* variable, SnmpVarBind* out);

}  // namespace trellproto

#endif

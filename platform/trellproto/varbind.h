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
#include <vector>

#include "host/snmp_types.h"

namespace trellproto {

// Releases what a converted binding owns (its name and value storage); the
// binding itself is not freed.
void release_binding(SnmpVarBind& binding);

// Fills `out` from `variable`, allocating name and value storage.  False
// when memory runs out or the variable is malformed; what was allocated is
// then still in `out` for release_binding.
bool convert_binding(const netsnmp_variable_list* variable, SnmpVarBind* out);

// Fills `out` with the value of `variable` without copying it: an octet
// string points into `variable` (valid while it lives); an OID value, whose
// sub-identifiers the stack keeps in a wider type, is converted into `ids`
// (valid while `ids` is neither changed nor moved: a vector moved keeps its
// elements, so set the pointer again from ids->data() after a move).  False
// when the variable is malformed.
bool view_value(const netsnmp_variable_list* variable, AsnAny* out, std::vector<uint32_t>* ids);

}  // namespace trellproto

#endif

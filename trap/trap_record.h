/* The host's record of one received trap, handed to SnmpTrap.  The module
 * only reads it, and only during the call.  On a 32-bit host it is 64 bytes
 * with the fields at offsets 0, 8, 20, 32, 36, 40, 52 and 56. */
#ifndef VORLAN_TRAP_TRAP_RECORD_H
#define VORLAN_TRAP_TRAP_RECORD_H

#include "host/snmp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

typedef struct {
    AsnObjectIdentifier enterprise; /* identifies the trap */
    AsnOctetString AgentIP;         /* agent address; used when 4 octets */
    AsnOctetString SourceIP;        /* sender address; used next */
    AsnInteger32 genericTrap;
    AsnInteger32 specificTrap;
    AsnOctetString community;
    AsnTimeticks timeStamp;
    SnmpVarBindList trap; /* the trap's variable bindings */
} TrapRecord;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif

/* SNMP data types shared by the host and the module.
 *
 * These follow the platform's published SNMP types: structures packed to
 * 4 bytes, sub-identifiers and lengths 32 bits wide.  On a 32-bit host the
 * sizes are 8 (object identifier), 12 (octet string), 16 (any value),
 * 24 (binding) and 8 (binding list); a 64-bit host keeps the same field
 * order with 8-byte pointers.  The header is plain C so C callers of the
 * module's exports can build trap records. */
#ifndef VORLAN_HOST_SNMP_TYPES_H
#define VORLAN_HOST_SNMP_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

typedef int32_t AsnInteger32;
typedef uint32_t AsnUnsigned32;
typedef uint32_t AsnCounter32;
typedef uint32_t AsnGauge32;
typedef uint32_t AsnTimeticks;

/* A 64-bit counter as two 32-bit halves, low half first. */
typedef struct {
    uint32_t lowPart;
    uint32_t highPart;
} AsnCounter64;

/* Octets of a value; not terminated.  `dynamic` is non-zero when the
 * octets were allocated for this value. */
typedef struct {
    uint8_t* stream;
    uint32_t length;
    int32_t dynamic;
} AsnOctetString;

/* An object identifier: `idLength` sub-identifiers at `ids`. */
typedef struct {
    uint32_t idLength;
    uint32_t* ids;
} AsnObjectIdentifier;

/* BER tags of the value kinds, as carried in AsnAny.asnType. */
enum {
    ASNTYPE_INTEGER32 = 0x02,
    ASNTYPE_BITS = 0x03,
    ASNTYPE_OCTETSTRING = 0x04,
    ASNTYPE_NULL = 0x05,
    ASNTYPE_OBJECTIDENTIFIER = 0x06,
    ASNTYPE_SEQUENCE = 0x30,
    ASNTYPE_IPADDRESS = 0x40,
    ASNTYPE_COUNTER32 = 0x41,
    ASNTYPE_GAUGE32 = 0x42,
    ASNTYPE_TIMETICKS = 0x43,
    ASNTYPE_OPAQUE = 0x44,
    ASNTYPE_COUNTER64 = 0x46,
    ASNTYPE_UNSIGNED32 = 0x47,
    ASNTYPE_NOSUCHOBJECT = 0x80,
    ASNTYPE_NOSUCHINSTANCE = 0x81,
    ASNTYPE_ENDOFMIBVIEW = 0x82
};

/* One value: a type tag and the union of the value kinds.  Octet-string
 * kinds (OCTET STRING, IpAddress, Opaque, BITS) use `string`. */
typedef struct {
    uint8_t asnType;
    union {
        AsnInteger32 number;
        AsnUnsigned32 unsigned32;
        AsnCounter64 counter64;
        AsnOctetString string;
        AsnObjectIdentifier object;
        AsnCounter32 counter;
        AsnGauge32 gauge;
        AsnTimeticks ticks;
    } asnValue;
} AsnAny;

typedef struct {
    AsnObjectIdentifier name;
    AsnAny value;
} SnmpVarBind;

/* `len` bindings stored one after another at `list`. */
typedef struct {
    SnmpVarBind* list;
    uint32_t len;
} SnmpVarBindList;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif

/* Built with -m32: the trap record's layout on a 32-bit host. */
#include <stddef.h>
#include <stdio.h>

#include "trap/trap_record.h"

/* Uses the caller's local failures and carries on after a mismatch, so one run lists all wrong
   offsets. */
#define CHECK(expr)                        \
    do {                                   \
        if (!(expr)) {                     \
            printf("FAILED: %s\n", #expr); \
            failures++;                    \
        }                                  \
    } while (0)

int main(void) {
    int failures = 0;
    /* The numbers below hold only with 4 octet pointers; this one fails first in a 64-bit build. */
    CHECK(sizeof(void*) == 4);
    CHECK(sizeof(AsnObjectIdentifier) == 8);
    CHECK(sizeof(AsnOctetString) == 12);
    CHECK(sizeof(AsnAny) == 16);
    CHECK(offsetof(AsnAny, asnValue) == 4);
    CHECK(sizeof(SnmpVarBind) == 24);
    CHECK(offsetof(SnmpVarBind, value) == 8);
    CHECK(sizeof(SnmpVarBindList) == 8);
    /* The members follow without gaps: 8, 8 + 12 = 20, 20 + 12 = 32, two of 4 to 40, 40 + 12 = 52,
       52 + 4 = 56, and 56 + 8 = 64 in all. */
    CHECK(offsetof(TrapRecord, enterprise) == 0);
    CHECK(offsetof(TrapRecord, AgentIP) == 8);
    CHECK(offsetof(TrapRecord, SourceIP) == 20);
    CHECK(offsetof(TrapRecord, genericTrap) == 32);
    CHECK(offsetof(TrapRecord, specificTrap) == 36);
    CHECK(offsetof(TrapRecord, community) == 40);
    CHECK(offsetof(TrapRecord, timeStamp) == 52);
    CHECK(offsetof(TrapRecord, trap) == 56);
    CHECK(sizeof(TrapRecord) == 64);
    /* 17 is the number of CHECK lines above and must change with them. */
    printf("%d passed, %d failed\n", 17 - failures, failures);
    return failures == 0 ? 0 : 1;
}

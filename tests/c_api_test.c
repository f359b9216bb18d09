/* A plain-C caller of the module that uses only its exports, against the
 * real host libraries. */
#include <stdio.h>
#include <string.h>

#include "module/vorlan.h"

/* A failed check is counted and the run goes on; the exit status at the end tells whether there
   were any. */
static int failures = 0;
static int checks = 0;

/* The expression is evaluated once, so calls that change state, such as Init(), can be checked
   directly. The do-while makes the macro a single statement. */
#define CHECK(expr)                                            \
    do {                                                       \
        ++checks;                                              \
        if (!(expr)) {                                         \
            printf("FAILED: %s (line %d)\n", #expr, __LINE__); \
            ++failures;                                        \
        }                                                      \
    } while (0)

int main(void) {
    CHECK(ProductId() == 0x4B57544Cu);
    CHECK(FeatureId() == 0x546D706Cu);
    CHECK(ProductVersion() == 0x03030000u);
    CHECK(FeatureVersion() == ProductVersion());
    CHECK(strcmp(FeatureName(), "Vorlan") == 0);
    /* Compares the pointers: both exports must return the same string, not just equal text. */
    CHECK(ModInfo() == FeatureName());
    CHECK(strcmp(FeatureDescription(), "Vorlan data collection component") == 0);

    char p0[] = "address=127.0.0.1";
    char* params[] = {p0};
    CHECK(!Configuration(params, 1)); /* not initialised */
    /* A refused call must leave the caller's writable parameter text unchanged. */
    CHECK(strcmp(p0, "address=127.0.0.1") == 0);

    uint32_t cold[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
    uint8_t ip[] = {127, 0, 0, 1};
    uint8_t community[] = {'c'};
    TrapRecord record;
    memset(&record, 0, sizeof record);
    record.enterprise.idLength = 10;
    record.enterprise.ids = cold;
    record.AgentIP.stream = ip;
    record.AgentIP.length = 4;
    record.community.stream = community;
    record.community.length = 1;
    /* The same record is accepted after Init below, so the refusal here comes from the missing
       initialisation. */
    CHECK(!SnmpTrap(&record)); /* not initialised */

    CHECK(Init());
    /* A second Init without Fini in between is refused. */
    CHECK(!Init());
    CHECK(SnmpTrap(&record));
    /* Only the length changes, so the next refusal is due to the empty enterprise identifier. */
    record.enterprise.idLength = 0;
    CHECK(!SnmpTrap(&record));
    CHECK(!Configuration(params, 1)); /* no community */
    CHECK(!Configuration(NULL, 0));
    Fini();
    /* A repeated Fini must do no harm, and Init must succeed again after it. */
    Fini();
    CHECK(Init());
    Fini();

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}

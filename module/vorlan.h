/* The module's exported C interface.
 *
 * The host calls Init once, then any number of Configuration and SnmpTrap
 * calls, then Fini before unloading.  Init and Fini must not run while any
 * other call is in progress.  The identity functions may be called in every
 * state and never log. */
#ifndef VORLAN_MODULE_VORLAN_H
#define VORLAN_MODULE_VORLAN_H

#include <stdbool.h>
#include <stdint.h>

#include "trap/trap_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the module's global object.  True if it created one, false if
 * the module was already initialised (the existing object stays). */
bool Init(void);

/* Deletes the global object, if any. */
void Fini(void);

/* Collects the configuration of one storage array.  `params` holds `count`
 * modifiable texts "name=value"; "address" and "read_community" are
 * recognised.  The texts are split in place and not kept.  True when every
 * discovered controller was collected completely and its document stored;
 * false when not initialised, `params` or one of its texts is null, `count`
 * is negative, a parameter is missing, no controller was found, discovery
 * or a table was cut short, a controller failed or a document was lost. */
bool Configuration(char** params, int count);

/* Translates one received trap into a trap document.  The record belongs to
 * the caller and is read only during the call.  False when not initialised,
 * when `record` is null, when the trap has no identifier or when its
 * document could not be stored; true otherwise, also for a trap that has no
 * dictionary entry (and so no document). */
bool SnmpTrap(const TrapRecord* record);

/* Identity values: four-character codes packed first character highest,
 * versions one byte per component (0x03030000 is 3.3.0.0).  The texts are
 * static and owned by the module. */
uint32_t ProductId(void);
uint32_t ProductVersion(void);
uint32_t FeatureVersion(void);
uint32_t FeatureId(void);
const char* FeatureName(void);
const char* ModInfo(void);
const char* FeatureDescription(void);

#ifdef __cplusplus
}
#endif

#endif

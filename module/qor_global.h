// The module's global object, alive from Init to Fini.
#ifndef VORLAN_MODULE_QOR_GLOBAL_H
#define VORLAN_MODULE_QOR_GLOBAL_H

#include "trap/trap_record.h"

// Holds no state: each operation works on its arguments and on objects it
// creates and releases itself, so calls may run on several threads at once.
class QORGlobal {
  public:
    QORGlobal();   // logs its constructor line
    ~QORGlobal();  // logs its destructor line

    QORGlobal(const QORGlobal&) = delete;
    QORGlobal& operator=(const QORGlobal&) = delete;

    // Runs one configuration request over `count` parameter texts, which are
    // split in place.  True only when discovery and every discovered
    // controller were collected completely and every document was stored.
    // False for a null array, a null text or a negative count.
    bool configuration(char** params, int count);

    // Writes the trap document of `record`, if the trap is known.  False
    // when `record` is null, the trap has no identifier, or its document
    // could not be stored.
    bool snmp_trap(const TrapRecord* record);
};

// The module's single instance; null while not initialised.  Written only by
// Init and Fini.
extern QORGlobal* qorGlobal;

#endif

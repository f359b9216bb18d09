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
    // split in place.  True only when every discovered controller's document
    // was collected.
    bool configuration(char** params, int count);

    // Writes the trap document of `record`, if the trap is known.  False
    // only when the trap has no identifier.
    bool snmp_trap(const TrapRecord* record);
};

// The module's single instance; null while not initialised.  Written only by
// Init and Fini.
extern QORGlobal* qorGlobal;

#endif

// One discovered controller.
#ifndef VORLAN_MIB_CONTROLLER_ENTRY_H
#define VORLAN_MIB_CONTROLLER_ENTRY_H

#include <string>

struct ControllerEntry {
    int model;             // controller model code: 3 or 9
    std::string boxIndex;  // the box's whole index value, as in the table
};

#endif

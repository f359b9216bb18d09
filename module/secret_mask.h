// The secret mask now lives in common/; this name stays for the sources that
// still include it from here.
#ifndef VORLAN_MODULE_SECRET_MASK_H
#define VORLAN_MODULE_SECRET_MASK_H

#include "common/secret_mask.h"

#endif

// Ordering of instance suffixes.
#ifndef VORLAN_MIB_OID_ORDER_H
#define VORLAN_MIB_OID_ORDER_H

#include <string>

// True when the dotted suffix `later` (".1.10") comes after `earlier` in
// OID order: components compared as unsigned numbers from the left, the
// first difference deciding; a proper prefix comes first.
bool suffix_follows(const std::string& later, const std::string& earlier);

#endif

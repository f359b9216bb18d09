// Inside the session library: the vendor tables a collection reads, as the
// host knows them for fetching ahead (fetch_ahead.h).
#ifndef TRELL_TRELLPROTO_TABLE_ROOTS_H
#define TRELL_TRELLPROTO_TABLE_ROOTS_H

#include <cstddef>

namespace trellproto {

// One table: its entry's OID and the columns (sub-identifiers under the
// entry) a walk of it reads, the walked one first, 0 after the last.
struct TableRoot {
    const char* entry;
    unsigned columns[50];
};

// The tables in the order a collection walks them.
extern const TableRoot kTableRoots[];
extern const std::size_t kTableRootCount;

}  // namespace trellproto

#endif

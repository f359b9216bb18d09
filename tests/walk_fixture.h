// Building scripted tables for the walker tests.
#ifndef VORLAN_TESTS_WALK_FIXTURE_H
#define VORLAN_TESTS_WALK_FIXTURE_H

#include <set>
#include <string>

#include "mib/index_writer.h"
#include "mib/table_catalogue.h"
#include "tests/fakes/fakes.h"

namespace testing_support {

// Puts one row of `table` at instance `suffix` (".1.2") into the scripted
// agent: column i gets the integer base + i, except the columns in `missing`.
inline void put_row(const MibTableSpec& table, const std::string& suffix, int base,
                    const std::set<int>& missing = {}) {
    for (int i = 0; i < table.columnCount; ++i) {
        if (missing.count(i) != 0) continue;
        fakes::set(std::string(table.entryOid) + "." + spec_number(table.columns[i]) + suffix,
                   fakes::integer(base + i));
    }
}

// Something after the table, so the walk ends on an answer in another column.
inline void put_end_marker() {
    fakes::set(".1.3.6.1.4.1.232.99.1.0", fakes::integer(0));
}

// The table by its xmlName.
inline const MibTableSpec& table_named(const std::string& xml) {
    for (int i = 0; i < tableCatalogueLength; ++i) {
        if (xml == tableCatalogue[i].xmlName) return tableCatalogue[i];
    }
    return tableCatalogue[0];
}

inline void put_status(int status) {
    fakes::set(".1.3.6.1.4.1.232.16.1.3.0", fakes::integer(status));
}

}  // namespace testing_support

#endif

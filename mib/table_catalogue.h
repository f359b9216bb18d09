// The catalogue of the vendor MIB tables: constant data, complete when the
// module is loaded.
#ifndef VORLAN_MIB_TABLE_CATALOGUE_H
#define VORLAN_MIB_TABLE_CATALOGUE_H

#include <string>

class SNMPInt;

// Registers value formatters on the bindings of a row's GET.
typedef void (*FormatHintsHook)(SNMPInt* session);

// Fills `out` with the index attributes of a row's instance suffix.
typedef void (*IndexWriterHook)(const char* const* indexColumns, int indexColumnCount,
                                std::string suffix, std::string* out);

// One catalogued table.  Column specs read "name:number", the number being
// the column's sub-identifier under entryOid; index specs read "name:1".
struct MibTableSpec {
    const char* mibName;         // the block's mib attribute
    int tableKind;               // 2: one index column, 3: two or three
    const char* entryOid;        // ".1.3.6...", no trailing dot
    const char* xmlName;         // the block's element name
    const char* const* columns;  // read and written in this order
    int columnCount;
    const char* const* indexColumns;  // in index order
    int indexColumnCount;
    int maxRows;                  // most rows one walk writes
    FormatHintsHook formatHints;  // null except for the controller table
    IndexWriterHook indexWriter;
};

// The controller table, for controller discovery; shares its arrays with
// the first entry of tableCatalogue.
extern const MibTableSpec controllerTableSpec;

// The sixteen tables in walk order.
extern const MibTableSpec tableCatalogue[];
extern const int tableCatalogueLength;

// The index column that holds the box number of the table named `xmlName`
// (compared whole and case-sensitively), or null for a table without one.
const char* boxIndexColumn(const std::string& xmlName);

#endif

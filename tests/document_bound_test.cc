// The largest document the module can write, worked out from the catalogue,
// is within the size trell show and trell diff read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mib/index_writer.h"
#include "mib/table_catalogue.h"
#include "platform/trell/inspect/document.h"

namespace {

// What bounds one value: the MIB's octet strings hold at most 255 octets,
// and escaping writes an octet as at most six ("&quot;"); the other kinds
// are shorter (a counter 20 digits, an OID of 128 sub-identifiers 1,408).
constexpr std::size_t kValueOctets = 255;
constexpr std::size_t kEscaped = 6;
// An OID has at most 128 sub-identifiers (net-snmp's MAX_OID_LEN), each at
// most 10 digits: what a row's index suffix can hold after its column.
constexpr std::size_t kOidLength = 128;
constexpr std::size_t kSubIdDigits = 10;
// The lines around the blocks: the header with the agent (a host name and
// port, escaped), the model, the failed and cut-short lists and the end.
constexpr std::size_t kAround = 64 * 1024;

std::size_t sub_ids(const char* oid) {
    std::size_t n = 0;
    for (const char* p = oid; *p != '\0'; ++p) n += *p == '.';
    return n;
}

// One ENTRY line of `t` at its widest: "\t\t<ENTRY " then ` name="N" ` per
// index sub-identifier, ` name="value"` per column, " />\n".
std::size_t widest_row(const MibTableSpec& t) {
    std::size_t row = std::strlen("\t\t<ENTRY ") + std::strlen(" />\n");
    const std::size_t suffix = kOidLength - (sub_ids(t.entryOid) + 1);
    for (std::size_t k = 0; k < suffix; ++k) {
        const std::string name = k < static_cast<std::size_t>(t.indexColumnCount)
                                     ? spec_name(t.indexColumns[k])
                                     : "index" + std::to_string(k + 1);
        row += 1 + name.size() + 2 + kSubIdDigits + 2;
    }
    for (int c = 0; c < t.columnCount; ++c)
        row += 1 + spec_name(t.columns[c]).size() + 2 + kValueOctets * kEscaped + 1;
    return row;
}

TEST(DocumentBound, TheLargestDocumentTheModuleWritesIsRead) {
    ASSERT_EQ(tableCatalogueLength, 16);
    std::size_t total = kAround;
    for (int i = 0; i < tableCatalogueLength; ++i) {
        const MibTableSpec& t = tableCatalogue[i];
        EXPECT_EQ(t.maxRows, 1024) << t.xmlName;
        // "\t<NAME  mib=\"MIB\">\n", the rows, "\t</NAME>\n".
        total += 2 * std::strlen(t.xmlName) + std::strlen(t.mibName) + 18;
        total += static_cast<std::size_t>(t.maxRows) * widest_row(t);
    }
    EXPECT_LE(total, trell::kMaxDocumentBytes) << total << " bytes";
    // Not far under it either: the bound is that document, not a guess.
    EXPECT_GT(total, trell::kMaxDocumentBytes / 10 * 8) << total << " bytes";
}

}  // namespace

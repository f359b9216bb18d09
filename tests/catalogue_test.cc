// The table catalogue: counts, names, order and the quirks it carries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mib/index_writer.h"
#include "mib/model_hint.h"
#include "mib/table_catalogue.h"

namespace {

// What one catalogue entry must hold. Rows are matched by position, not by name, so a table that
// moves in the catalogue has to move in kTables as well.
struct TableCase {
    const char* xml;
    const char* oid;
    // In kTables this is 2 for a table with one index column and 3 for a table with two or three.
    int kind;
    int columns;
    // Compared whole, number included. The number is 1 after each index name, also for the second
    // and third index.
    std::vector<std::string> indexes;
    const char* box;  // null: none
    // First and last entry of the column list. With `columns` they show gaps: the physical drives
    // run from 3 to 52, which is 50 numbers, but have 49 columns.
    const char* first_column;
    const char* last_column;
};

// clang-format off
const TableCase kTables[] = {
    {"QOR_KIVFCA_CNTLR_ENTRY", ".1.3.6.1.4.1.232.16.2.2.1.1", 3, 14, {"kivFcaCntlrBoxIndex:1", "kivFcaCntlrBoxIoSlot:1"}, "kivFcaCntlrBoxIndex", "kivFcaCntlrModel:3", "kivFcaCntlrExpandPriority:16"},
    {"QOR_KIVFCA_ACCEL_ENTRY", ".1.3.6.1.4.1.232.16.2.2.2.1", 3, 11, {"kivFcaAccelBoxIndex:1", "kivFcaAccelBoxIoSlot:1"}, "kivFcaAccelBoxIndex", "kivFcaAccelStatus:3", "kivFcaAccelTotalMemory:13"},
    {"QOR_KIVFCA_LOG_DRIVE_ENTRY", ".1.3.6.1.4.1.232.16.2.3.1.1", 3, 16, {"kivFcaLogDrvBoxIndex:1", "kivFcaLogDrvIndex:1"}, "kivFcaLogDrvBoxIndex", "kivFcaLogDrvFaultTol:3", "kivFcaLogDrvSnapshotSourceDrvIndex:18"},
    {"QOR_KIVFCA_SPARE_ENTRY", ".1.3.6.1.4.1.232.16.2.4.1.1", 3, 7, {"kivFcaSpareBoxIndex:1", "kivFcaSparePhyDrvIndex:1"}, "kivFcaSpareBoxIndex", "kivFcaSpareStatus:3", "kivFcaSpareReplacedDrvBusNumber:9"},
    {"QOR_KIVFCA_PHY_DRIVE_ENTRY", ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 49, {"kivFcaPhyDrvBoxIndex:1", "kivFcaPhyDrvIndex:1"}, "kivFcaPhyDrvBoxIndex", "kivFcaPhyDrvModel:3", "kivFcaPhyDrvSataVersion:52"},
    {"QOR_KIVFCA_HOST_CNTLR_ENTRY", ".1.3.6.1.4.1.232.16.2.7.1.1", 2, 13, {"kivFcaHostCntlrIndex:1"}, nullptr, "kivFcaHostCntlrSlot:2", "kivFcaHostCntlrOptionRomVersion:14"},
    {"QOR_KIVFCA_RES_VOLUME_ENTRY", ".1.3.6.1.4.1.232.16.2.8.1.1", 3, 9, {"kivExtArrRsrcVolBoxIndex:1", "kivExtArrRsrcVolIndex:1"}, "kivExtArrRsrcVolBoxIndex", "kivExtArrRsrcVolActiveInstances:3", "kivExtArrRsrcVolStatus:11"},
    {"QOR_KIVFCA_SNAPSHOT_ENTRY", ".1.3.6.1.4.1.232.16.2.9.1.1", 3, 6, {"kivExtArrSnapshotBoxIndex:1", "kivExtArrSnapshotRsrcVolIndex:1", "kivExtArrSnapshotIndex:1"}, "kivExtArrSnapshotBoxIndex", "kivExtArrSnapshotInstance:4", "kivExtArrSnapshotAccess:9"},
    {"QOR_KIVFCA_CHASSIS_ENTRY", ".1.3.6.1.4.1.232.8.2.2.1.1", 2, 23, {"kivSsChassisIndex:1"}, "kivSsChassisIndex", "kivSsChassisConnectionType:2", "kivSsChassisScsiIoModuleType:24"},
    {"QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY", ".1.3.6.1.4.1.232.8.2.2.2.1", 3, 1, {"kivSsIoSlotChassisIndex:1", "kivSsIoSlotIndex:1"}, "kivSsIoSlotChassisIndex", "kivSsIoSlotControllerType:3", "kivSsIoSlotControllerType:3"},
    {"QOR_KIVFCA_POWER_SUPPLY_ENTRY", ".1.3.6.1.4.1.232.8.2.2.3.1", 3, 7, {"kivSsPowerSupplyChassisIndex:1", "kivSsPowerSupplyIndex:1"}, "kivSsPowerSupplyChassisIndex", "kivSsPowerSupplyBay:3", "kivSsPowerSupplyFirmwareRevision:9"},
    {"QOR_KIVFCA_FAN_MODULE_ENTRY", ".1.3.6.1.4.1.232.8.2.2.4.1", 3, 5, {"kivSsFanModuleChassisIndex:1", "kivSsFanModuleIndex:1"}, "kivSsFanModuleChassisIndex", "kivSsFanModuleStatus:3", "kivSsFanModuleBoardRevision:7"},
    {"QOR_KIVFCA_TEMP_SENSOR_ENTRY", ".1.3.6.1.4.1.232.8.2.2.5.1", 3, 6, {"kivSsTempSensorChassisIndex:1", "kivSsTempSensorIndex:1"}, "kivSsTempSensorChassisIndex", "kivSsTempSensorStatus:3", "kivSsTempSensorHysteresisValue:8"},
    {"QOR_KIVFCA_BACKPLANE_ENTRY", ".1.3.6.1.4.1.232.8.2.2.6.1", 3, 14, {"kivSsBackplaneChassisIndex:1", "kivSsBackplaneIndex:1"}, "kivSsBackplaneChassisIndex", "kivSsBackplaneFWRev:3", "kivSsBackplaneSpeed:16"},
    {"QOR_KIVFCA_FIBRE_ATTACH_ENTRY", ".1.3.6.1.4.1.232.8.2.2.7.1", 2, 5, {"kivSsFibreAttachmentIndex:1"}, nullptr, "kivSsFibreAttachmentHostControllerIndex:2", "kivSsFibreAttachmentDevicePort:6"},
    {"QOR_KIVFCA_SCSI_ATTACH_ENTRY", ".1.3.6.1.4.1.232.8.2.2.8.1", 2, 8, {"kivSsScsiAttachmentIndex:1"}, nullptr, "kivSsScsiAttachmentControllerIndex:2", "kivSsScsiAttachmentPathCondition:9"},
};
// clang-format on

TEST(TableCatalogue, EntriesStandInWalkOrderWithTheirFields) {
    // The loop reads kTables, which has 16 rows, at each catalogue position. A longer catalogue
    // would run past its end, so the test stops here if the length differs.
    ASSERT_EQ(tableCatalogueLength, 16);
    for (int i = 0; i < tableCatalogueLength; ++i) {
        const MibTableSpec& t = tableCatalogue[i];
        const TableCase& c = kTables[i];
        SCOPED_TRACE(c.xml);
        EXPECT_STREQ(t.xmlName, c.xml);
        EXPECT_STREQ(t.mibName, "QOR-KIVFCA-MIB");
        EXPECT_STREQ(t.entryOid, c.oid);
        EXPECT_EQ(t.tableKind, c.kind);
        EXPECT_EQ(t.columnCount, c.columns);
        ASSERT_EQ(t.indexColumnCount, static_cast<int>(c.indexes.size()));
        // The std::string on the right makes this a comparison of text; two char pointers would be
        // compared by address.
        for (int k = 0; k < t.indexColumnCount; ++k) EXPECT_EQ(t.indexColumns[k], c.indexes[k]);
        EXPECT_STREQ(t.columns[0], c.first_column);
        EXPECT_STREQ(t.columns[t.columnCount - 1], c.last_column);
        EXPECT_EQ(t.maxRows, 1024);
        EXPECT_EQ(t.indexWriter, &formatIndexAttributes);
        // Only the controller table, the first one, has format hints; a null pointer stands for
        // none.
        EXPECT_EQ(t.formatHints, i == 0 ? &kivFcaCntlrModelFmtHints : nullptr);
        const char* box = boxIndexColumn(c.xml);
        if (c.box == nullptr) {
            EXPECT_EQ(box, nullptr);
        } else {
            ASSERT_NE(box, nullptr);
            EXPECT_STREQ(box, c.box);
            // spec_name drops the number: "kivFcaCntlrBoxIndex:1" gives "kivFcaCntlrBoxIndex", the
            // form boxIndexColumn returns.
            EXPECT_EQ(spec_name(t.indexColumns[0]), c.box);  // always the first index
        }
        // Column numbers ascend and each column entry is "name:number".
        int previous = 0;
        for (int k = 0; k < t.columnCount; ++k) {
            const std::string number = spec_number(t.columns[k]);
            // std::stoi throws on an empty string, which would end the test without naming the
            // column at fault.
            ASSERT_FALSE(number.empty()) << t.columns[k];
            EXPECT_GT(std::stoi(number), previous) << t.columns[k];
            previous = std::stoi(number);
        }
    }
}

// Compares the array pointers themselves: the separate controller spec must use the very arrays of
// the first catalogue entry, so that an edit to the columns reaches both. An equal copy would
// fail.
TEST(TableCatalogue, ControllerSpecSharesTheControllerArrays) {
    const MibTableSpec& c = controllerTableSpec;
    const MibTableSpec& first = tableCatalogue[0];
    EXPECT_EQ(c.columns, first.columns);
    EXPECT_EQ(c.indexColumns, first.indexColumns);
    EXPECT_EQ(c.columnCount, first.columnCount);
    EXPECT_STREQ(c.xmlName, first.xmlName);
    EXPECT_EQ(c.formatHints, first.formatHints);
    EXPECT_EQ(c.tableKind, 3);
}

TEST(TableCatalogue, Quirks) {
    const MibTableSpec& phy = tableCatalogue[4];
    // Column 15 is left out. A position k therefore stands for number k + 3 up to 14 and for k + 4
    // from 16 on: position 11 is 14, position 12 is 16.
    for (int k = 0; k < phy.columnCount; ++k) EXPECT_NE(spec_number(phy.columns[k]), "15");
    EXPECT_STREQ(phy.columns[11], "kivFcaPhyDrvSeeks:14");
    EXPECT_STREQ(phy.columns[12], "kivFcaPhyDrvRecvReadErrs:16");

    const MibTableSpec& scsi = tableCatalogue[15];
    // The name stops at 30 characters, before the final x. It is pinned in this form and must not
    // be completed.
    EXPECT_STREQ(scsi.columns[4], "kivSsScsiAttachmentChassisInde:6");
    EXPECT_EQ(spec_name(scsi.columns[4]).size(), 30u);

    // The value columns start after the index columns: at 4 here, with three indexes, and at 2 in
    // the four tables below, which have one.
    EXPECT_EQ(std::string(tableCatalogue[7].columns[0]), "kivExtArrSnapshotInstance:4");
    for (int i : {5, 8, 14, 15}) EXPECT_EQ(spec_number(tableCatalogue[i].columns[0]), "2");

    // The lookup takes the exact block name only: other case, a missing ending, an empty name and
    // a trailing blank all find nothing.
    for (const char* name :
         {"qor_kivfca_cntlr_entry", "QOR_KIVFCA_CNTLR", "", "QOR_KIVFCA_CNTLR_ENTRY "}) {
        EXPECT_EQ(boxIndexColumn(name), nullptr) << name;
    }
}

TEST(IndexWriter, NamesEachComponent) {
    // All the cases use these two names, however many components the suffix has. With one
    // component the second name is not written; components past the second are named by position,
    // as index3 and index4.
    const char* const two[] = {"kivFcaCntlrBoxIndex:1", "kivFcaCntlrBoxIoSlot:1"};
    const struct {
        std::string suffix, expected;
    } cases[] = {
        {".2.5", " kivFcaCntlrBoxIndex=\"2\"  kivFcaCntlrBoxIoSlot=\"5\" "},
        {".10", " kivFcaCntlrBoxIndex=\"10\" "},
        {"", ""},
        {".", ""},
        {".1.2.3.4",
         " kivFcaCntlrBoxIndex=\"1\"  kivFcaCntlrBoxIoSlot=\"2\"  index3=\"3\"  index4=\"4\" "},
    };
    for (const auto& c : cases) {
        // The old text must be gone afterwards, also for a suffix without components: the writer
        // replaces `out` and does not append to it.
        std::string out = "stale";
        formatIndexAttributes(two, 2, c.suffix, &out);
        EXPECT_EQ(out, c.expected) << c.suffix;
    }
}

}  // namespace

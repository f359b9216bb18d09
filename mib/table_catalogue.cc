// The catalogue of the vendor MIB tables the module reads.
#include "mib/table_catalogue.h"

#include <cstring>
#include <iterator>

#include "mib/index_writer.h"
#include "mib/model_hint.h"

namespace {

// clang-format off
const char* const cntlrColumns[] = {"kivFcaCntlrModel:3", "kivFcaCntlrFWRev:4", "kivFcaCntlrStatus:5", "kivFcaCntlrCondition:6", "kivFcaCntlrProductRev:7", "kivFcaCntlrWorldWideName:8", "kivFcaCntlrSerialNumber:9", "kivFcaCntlrCurrentRole:10", "kivFcaCntlrRedundancyType:11", "kivFcaCntlrRedundancyError:12", "kivFcaCntlrBlinkTime:13", "kivFcaCntlrWorldWideNodeName:14", "kivFcaCntlrRebuildPriority:15", "kivFcaCntlrExpandPriority:16"};
// Index entries are matched to the components of a row's suffix by position, not by the number
// after the colon, which is 1 throughout the index lists. For the suffix ".2.5",
// kivFcaCntlrBoxIndex gets 2 and kivFcaCntlrBoxIoSlot gets 5, so swapping the entries would swap
// the values.
const char* const cntlrIndexes[] = {"kivFcaCntlrBoxIndex:1", "kivFcaCntlrBoxIoSlot:1"};
// The number after the colon is the column's sub-identifier under the table's entry OID.
// kivFcaAccelStatus:3 under .1.3.6.1.4.1.232.16.2.2.2.1 is column .1.3.6.1.4.1.232.16.2.2.2.1.3,
// and the row with suffix .2.5 has its cell at that OID followed by .2.5.
const char* const accelColumns[] = {"kivFcaAccelStatus:3", "kivFcaAccelBadData:4", "kivFcaAccelErrCode:5", "kivFcaAccelBatteryStatus:6", "kivFcaAccelReadErrs:7", "kivFcaAccelWriteErrs:8", "kivFcaAccelCondition:9", "kivFcaAccelWriteCache:10", "kivFcaAccelReadCache:11", "kivFcaAccelSerialNumber:12", "kivFcaAccelTotalMemory:13"};
const char* const accelIndexes[] = {"kivFcaAccelBoxIndex:1", "kivFcaAccelBoxIoSlot:1"};
// An entry is split at its first colon by spec_name and spec_number: "kivFcaLogDrvSize:9" gives
// the name kivFcaLogDrvSize and the number 9. An entry written without a colon would compile, but
// its number would come out empty.
const char* const logDriveColumns[] = {"kivFcaLogDrvFaultTol:3", "kivFcaLogDrvStatus:4", "kivFcaLogDrvAutoRel:5", "kivFcaLogDrvPercentRebuild:6", "kivFcaLogDrvHasAccel:7", "kivFcaLogDrvAvailSpares:8", "kivFcaLogDrvSize:9", "kivFcaLogDrvPhyDrvIDs:10", "kivFcaLogDrvCondition:11", "kivFcaLogDrvStripeSize:12", "kivFcaLogDrvOsName:13", "kivFcaLogDrvBlinkTime:14", "kivFcaLogDrvSpareReplaceMap:15", "kivFcaLogDrvRebuildingPhyDrv:16", "kivFcaLogDrvSnapshotResourceDrvIndex:17", "kivFcaLogDrvSnapshotSourceDrvIndex:18"};
// A suffix longer than the list is still written in full: with ".2.5.7" the third component has no
// entry here and is named index3.
const char* const logDriveIndexes[] = {"kivFcaLogDrvBoxIndex:1", "kivFcaLogDrvIndex:1"};
const char* const spareColumns[] = {"kivFcaSpareStatus:3", "kivFcaSpareReplacedDrvBay:4", "kivFcaSparePercentRebuild:5", "kivFcaSpareCondition:6", "kivFcaSpareBusNumber:7", "kivFcaSpareBay:8", "kivFcaSpareReplacedDrvBusNumber:9"};
const char* const spareIndexes[] = {"kivFcaSpareBoxIndex:1", "kivFcaSparePhyDrvIndex:1"};
// Column 15 is not in the list, which goes from kivFcaPhyDrvSeeks:14 straight to
// kivFcaPhyDrvRecvReadErrs:16. Up to there the position, counted from 0, is the column number less
// 3 (14 is at position 11); from there on it is the number less 4 (16 is at position 12). Take the
// number from the entry's text and do not work it out from the position.
const char* const phyDriveColumns[] = {"kivFcaPhyDrvModel:3", "kivFcaPhyDrvFWRev:4", "kivFcaPhyDrvBay:5", "kivFcaPhyDrvStatus:6", "kivFcaPhyDrvUsedReallocs:7", "kivFcaPhyDrvRefHours:8", "kivFcaPhyDrvHReads:9", "kivFcaPhyDrvReads:10", "kivFcaPhyDrvHWrites:11", "kivFcaPhyDrvWrites:12", "kivFcaPhyDrvHSeeks:13", "kivFcaPhyDrvSeeks:14", "kivFcaPhyDrvRecvReadErrs:16", "kivFcaPhyDrvHardWriteErrs:17", "kivFcaPhyDrvRecvWriteErrs:18", "kivFcaPhyDrvHSeekErrs:19", "kivFcaPhyDrvSeekErrs:20", "kivFcaPhyDrvSpinupTime:21", "kivFcaPhyDrvFunctTest1:22", "kivFcaPhyDrvFunctTest2:23", "kivFcaPhyDrvFunctTest3:24", "kivFcaPhyDrvOtherTimeouts:25", "kivFcaPhyDrvBadRecvReads:26", "kivFcaPhyDrvBadRecvWrites:27", "kivFcaPhyDrvFormatErrs:28", "kivFcaPhyDrvNotReadyErrs:29", "kivFcaPhyDrvHasMonInfo:30", "kivFcaPhyDrvCondition:31", "kivFcaPhyDrvHotPlugs:32", "kivFcaPhyDrvMediaErrs:33", "kivFcaPhyDrvHardwareErrs:34", "kivFcaPhyDrvAbortedCmds:35", "kivFcaPhyDrvSpinUpErrs:36", "kivFcaPhyDrvBadTargetErrs:37", "kivFcaPhyDrvSize:38", "kivFcaPhyDrvBusFaults:39", "kivFcaPhyDrvHotPlug:40", "kivFcaPhyDrvPlacement:41", "kivFcaPhyDrvBusNumber:42", "kivFcaPhyDrvSerialNum:43", "kivFcaPhyDrvPreFailMonitoring:44", "kivFcaPhyDrvCurrentWidth:45", "kivFcaPhyDrvCurrentSpeed:46", "kivFcaPhyDrvFailureCode:47", "kivFcaPhyDrvBlinkTime:48", "kivFcaPhyDrvSmartStatus:49", "kivFcaPhyDrvRotationalSpeed:50", "kivFcaPhyDrvType:51", "kivFcaPhyDrvSataVersion:52"};
const char* const phyDriveIndexes[] = {"kivFcaPhyDrvBoxIndex:1", "kivFcaPhyDrvIndex:1"};
// With a single index the data columns start at 2 instead of 3. kivFcaHostCntlrModel does not
// begin with kivFcaCntlrModel, so the prefix search of the model hint would not find it, and this
// table's catalogue entry has no hint function either.
const char* const hostCntlrColumns[] = {"kivFcaHostCntlrSlot:2", "kivFcaHostCntlrModel:3", "kivFcaHostCntlrStatus:4", "kivFcaHostCntlrCondition:5", "kivFcaHostCntlrWorldWideName:6", "kivFcaHostCntlrStorBoxList:7", "kivFcaHostCntlrOverallCondition:8", "kivFcaHostCntlrTapeCntlrList:9", "kivFcaHostCntlrSerialNumber:10", "kivFcaHostCntlrHwLocation:11", "kivFcaHostCntlrWorldWidePortName:12", "kivFcaHostCntlrFirmwareVersion:13", "kivFcaHostCntlrOptionRomVersion:14"};
const char* const hostCntlrIndexes[] = {"kivFcaHostCntlrIndex:1"};
const char* const resVolumeColumns[] = {"kivExtArrRsrcVolActiveInstances:3", "kivExtArrRsrcVolDisabledInstances:4", "kivExtArrRsrcVolAllowCreation:5", "kivExtArrRsrcVolVolumeId:6", "kivExtArrRsrcVolSourceVolumeId:7", "kivExtArrRsrcVolTotalSpace:8", "kivExtArrRsrcVolFreeActiveSpace:9", "kivExtArrRsrcVolFreeNewSpace:10", "kivExtArrRsrcVolStatus:11"};
// These names start with kivExtArr although the table's xmlName starts with QOR_KIVFCA like the
// others, so a column name cannot be built from the table name; the box column lookup at the end
// therefore spells out each pair.
const char* const resVolumeIndexes[] = {"kivExtArrRsrcVolBoxIndex:1", "kivExtArrRsrcVolIndex:1"};
const char* const snapshotColumns[] = {"kivExtArrSnapshotInstance:4", "kivExtArrSnapshotUsedSpace:5", "kivExtArrSnapshotDateTime:6", "kivExtArrSnapshotType:7", "kivExtArrSnapshotMounted:8", "kivExtArrSnapshotAccess:9"};
// The one table with three index components: the suffix ".2.5.1" means box index 2,
// kivExtArrSnapshotRsrcVolIndex 5 and kivExtArrSnapshotIndex 1. Its data columns accordingly start
// at 4.
const char* const snapshotIndexes[] = {"kivExtArrSnapshotBoxIndex:1", "kivExtArrSnapshotRsrcVolIndex:1", "kivExtArrSnapshotIndex:1"};
// Numbered 2 to 24 without a gap, so the entry at position 0 is column 2 and the one at position
// 22 is column 24.
const char* const chassisColumns[] = {"kivSsChassisConnectionType:2", "kivSsChassisSerialNumber:3", "kivSsChassisName:4", "kivSsChassisSystemBoardSerNum:5", "kivSsChassisSystemBoardRev:6", "kivSsChassisPowerBoardSerNum:7", "kivSsChassisPowerBoardRev:8", "kivSsChassisScsiBoardSerNum:9", "kivSsChassisScsiBoardRev:10", "kivSsChassisOverallCondition:11", "kivSsChassisPowerSupplyCondition:12", "kivSsChassisFanCondition:13", "kivSsChassisTemperatureCondition:14", "kivSsChassisFcaCntlrCondition:15", "kivSsChassisFcaLogicalDriveCondition:16", "kivSsChassisFcaPhysDrvCondition:17", "kivSsChassisTime:18", "kivSsChassisModel:19", "kivSsChassisBackplaneCondition:20", "kivSsChassisFcaTapeDrvCondition:21", "kivSsChassisRsoStatus:22", "kivSsChassisRsoCondition:23", "kivSsChassisScsiIoModuleType:24"};
// The chassis number is the whole row suffix here, such as ".2", while in the tables from
// storageIoSlotIndexes to backplaneIndexes it is the first of two components.
const char* const chassisIndexes[] = {"kivSsChassisIndex:1"};
// Kept as an array although it has one entry, because SPECS takes the count from the array type.
const char* const storageIoSlotColumns[] = {"kivSsIoSlotControllerType:3"};
const char* const storageIoSlotIndexes[] = {"kivSsIoSlotChassisIndex:1", "kivSsIoSlotIndex:1"};
const char* const powerSupplyColumns[] = {"kivSsPowerSupplyBay:3", "kivSsPowerSupplyStatus:4", "kivSsPowerSupplyUpsStatus:5", "kivSsPowerSupplyCondition:6", "kivSsPowerSupplySerialNumber:7", "kivSsPowerSupplyBoardRevision:8", "kivSsPowerSupplyFirmwareRevision:9"};
const char* const powerSupplyIndexes[] = {"kivSsPowerSupplyChassisIndex:1", "kivSsPowerSupplyIndex:1"};
const char* const fanModuleColumns[] = {"kivSsFanModuleStatus:3", "kivSsFanModuleCondition:4", "kivSsFanModuleLocation:5", "kivSsFanModuleSerialNumber:6", "kivSsFanModuleBoardRevision:7"};
const char* const fanModuleIndexes[] = {"kivSsFanModuleChassisIndex:1", "kivSsFanModuleIndex:1"};
const char* const tempSensorColumns[] = {"kivSsTempSensorStatus:3", "kivSsTempSensorCondition:4", "kivSsTempSensorLocation:5", "kivSsTempSensorCurrentValue:6", "kivSsTempSensorLimitValue:7", "kivSsTempSensorHysteresisValue:8"};
const char* const tempSensorIndexes[] = {"kivSsTempSensorChassisIndex:1", "kivSsTempSensorIndex:1"};
const char* const backplaneColumns[] = {"kivSsBackplaneFWRev:3", "kivSsBackplaneDriveBays:4", "kivSsBackplaneDuplexOption:5", "kivSsBackplaneCondition:6", "kivSsBackplaneVersion:7", "kivSsBackplaneVendor:8", "kivSsBackplaneModel:9", "kivSsBackplaneFanStatus:10", "kivSsBackplaneTempStatus:11", "kivSsBackplaneFtpsStatus:12", "kivSsBackplaneSerialNumber:13", "kivSsBackplanePlacement:14", "kivSsBackplaneBoardRevision:15", "kivSsBackplaneSpeed:16"};
const char* const backplaneIndexes[] = {"kivSsBackplaneChassisIndex:1", "kivSsBackplaneIndex:1"};
// The host controller and device indexes are data columns in this table: they are read as cell
// values and are not part of the row suffix, which holds kivSsFibreAttachmentIndex alone.
const char* const fibreAttachColumns[] = {"kivSsFibreAttachmentHostControllerIndex:2", "kivSsFibreAttachmentHostControllerPort:3", "kivSsFibreAttachmentDeviceType:4", "kivSsFibreAttachmentDeviceIndex:5", "kivSsFibreAttachmentDevicePort:6"};
const char* const fibreAttachIndexes[] = {"kivSsFibreAttachmentIndex:1"};
const char* const scsiAttachColumns[] = {"kivSsScsiAttachmentControllerIndex:2", "kivSsScsiAttachmentControllerPort:3", "kivSsScsiAttachmentControllerTarget:4", "kivSsScsiAttachmentControllerLun:5", "kivSsScsiAttachmentChassisInde:6", "kivSsScsiAttachmentChassisIoSlot:7", "kivSsScsiAttachmentPathStatus:8", "kivSsScsiAttachmentPathCondition:9"};
// The chassis is likewise a data column in this table and not an index, so the table has no row in
// kBoxIndexColumns.
const char* const scsiAttachIndexes[] = {"kivSsScsiAttachmentIndex:1"};
// clang-format on

static_assert(std::size(cntlrColumns) == 14, "QOR_KIVFCA_CNTLR_ENTRY column count");
// The counts catch slips in the long lists at compile time. A comma left out between two entries,
// for example, joins the two literals into one and leaves 10 entries instead of 11. A column added
// or removed on purpose needs its count changed here as well.
static_assert(std::size(accelColumns) == 11, "QOR_KIVFCA_ACCEL_ENTRY column count");
static_assert(std::size(logDriveColumns) == 16, "QOR_KIVFCA_LOG_DRIVE_ENTRY column count");
static_assert(std::size(spareColumns) == 7, "QOR_KIVFCA_SPARE_ENTRY column count");
// Columns 3 to 52 would make 50; the list has one fewer because 15 is left out.
static_assert(std::size(phyDriveColumns) == 49, "QOR_KIVFCA_PHY_DRIVE_ENTRY column count");
static_assert(std::size(hostCntlrColumns) == 13, "QOR_KIVFCA_HOST_CNTLR_ENTRY column count");
static_assert(std::size(resVolumeColumns) == 9, "QOR_KIVFCA_RES_VOLUME_ENTRY column count");
static_assert(std::size(snapshotColumns) == 6, "QOR_KIVFCA_SNAPSHOT_ENTRY column count");
static_assert(std::size(chassisColumns) == 23, "QOR_KIVFCA_CHASSIS_ENTRY column count");
static_assert(std::size(storageIoSlotColumns) == 1,
              "QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY column count");
static_assert(std::size(powerSupplyColumns) == 7, "QOR_KIVFCA_POWER_SUPPLY_ENTRY column count");
static_assert(std::size(fanModuleColumns) == 5, "QOR_KIVFCA_FAN_MODULE_ENTRY column count");
static_assert(std::size(tempSensorColumns) == 6, "QOR_KIVFCA_TEMP_SENSOR_ENTRY column count");
static_assert(std::size(backplaneColumns) == 14, "QOR_KIVFCA_BACKPLANE_ENTRY column count");
static_assert(std::size(fibreAttachColumns) == 5, "QOR_KIVFCA_FIBRE_ATTACH_ENTRY column count");
static_assert(std::size(scsiAttachColumns) == 8, "QOR_KIVFCA_SCSI_ATTACH_ENTRY column count");

// Expands to two initialisers, the list and its length, so a spec cannot pair one list with the
// length of another. The argument must be one of the arrays themselves, since std::size does not
// compile for a plain pointer.
#define SPECS(list) list, static_cast<int>(std::size(list))
constexpr const char kMib[] = "QOR-KIVFCA-MIB";
// Shared by controllerTableSpec and all the catalogue entries, so a change here applies to every
// table at once.
constexpr int kMaxRows = 1024;

}  // namespace

// mibName, tableKind, entryOid, xmlName, columns, index columns, maxRows, formatHints, indexWriter
// clang-format off
const MibTableSpec controllerTableSpec = {kMib, 3, ".1.3.6.1.4.1.232.16.2.2.1.1", "QOR_KIVFCA_CNTLR_ENTRY", SPECS(cntlrColumns), SPECS(cntlrIndexes), kMaxRows, kivFcaCntlrModelFmtHints, formatIndexAttributes};

// The second field is 2 for the four tables with one index column and 3 for the others, the
// three-index snapshot table included. The first entry repeats controllerTableSpec field by field,
// and the two must be changed together: kivFcaCntlrModelFmtHints takes its column positions from
// controllerTableSpec even when the request was built from this entry. The other entries have a
// null hint function, so a caller has to test that field before calling it.
const MibTableSpec tableCatalogue[] = {
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.2.1.1", "QOR_KIVFCA_CNTLR_ENTRY", SPECS(cntlrColumns), SPECS(cntlrIndexes), kMaxRows, kivFcaCntlrModelFmtHints, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.2.2.1", "QOR_KIVFCA_ACCEL_ENTRY", SPECS(accelColumns), SPECS(accelIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.3.1.1", "QOR_KIVFCA_LOG_DRIVE_ENTRY", SPECS(logDriveColumns), SPECS(logDriveIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.4.1.1", "QOR_KIVFCA_SPARE_ENTRY", SPECS(spareColumns), SPECS(spareIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.5.1.1", "QOR_KIVFCA_PHY_DRIVE_ENTRY", SPECS(phyDriveColumns), SPECS(phyDriveIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 2, ".1.3.6.1.4.1.232.16.2.7.1.1", "QOR_KIVFCA_HOST_CNTLR_ENTRY", SPECS(hostCntlrColumns), SPECS(hostCntlrIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.8.1.1", "QOR_KIVFCA_RES_VOLUME_ENTRY", SPECS(resVolumeColumns), SPECS(resVolumeIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.16.2.9.1.1", "QOR_KIVFCA_SNAPSHOT_ENTRY", SPECS(snapshotColumns), SPECS(snapshotIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 2, ".1.3.6.1.4.1.232.8.2.2.1.1", "QOR_KIVFCA_CHASSIS_ENTRY", SPECS(chassisColumns), SPECS(chassisIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.8.2.2.2.1", "QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY", SPECS(storageIoSlotColumns), SPECS(storageIoSlotIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.8.2.2.3.1", "QOR_KIVFCA_POWER_SUPPLY_ENTRY", SPECS(powerSupplyColumns), SPECS(powerSupplyIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.8.2.2.4.1", "QOR_KIVFCA_FAN_MODULE_ENTRY", SPECS(fanModuleColumns), SPECS(fanModuleIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.8.2.2.5.1", "QOR_KIVFCA_TEMP_SENSOR_ENTRY", SPECS(tempSensorColumns), SPECS(tempSensorIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 3, ".1.3.6.1.4.1.232.8.2.2.6.1", "QOR_KIVFCA_BACKPLANE_ENTRY", SPECS(backplaneColumns), SPECS(backplaneIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 2, ".1.3.6.1.4.1.232.8.2.2.7.1", "QOR_KIVFCA_FIBRE_ATTACH_ENTRY", SPECS(fibreAttachColumns), SPECS(fibreAttachIndexes), kMaxRows, nullptr, formatIndexAttributes},
    {kMib, 2, ".1.3.6.1.4.1.232.8.2.2.8.1", "QOR_KIVFCA_SCSI_ATTACH_ENTRY", SPECS(scsiAttachColumns), SPECS(scsiAttachIndexes), kMaxRows, nullptr, formatIndexAttributes},
};
// clang-format on

const int tableCatalogueLength = static_cast<int>(std::size(tableCatalogue));
// tableCatalogueLength follows the array by itself; this check makes adding or dropping a table a
// deliberate step.
static_assert(std::size(tableCatalogue) == 16, "sixteen catalogued tables");

namespace {

// xmlName to the index column that holds the box (or chassis) number.
const struct {
    // Must match the xmlName in tableCatalogue letter for letter. The compiler does not tie the
    // two together, so a table renamed in one place alone would be looked up without success.
    const char* xmlName;
    // The bare name, without the ":1" of the index list, and so equal to what spec_name gives for
    // that entry. In each of these tables it is the first index entry, which makes the box number
    // the first component of the suffix: 2 in ".2.5".
    const char* column;
} kBoxIndexColumns[] = {
    {"QOR_KIVFCA_CNTLR_ENTRY", "kivFcaCntlrBoxIndex"},
    {"QOR_KIVFCA_ACCEL_ENTRY", "kivFcaAccelBoxIndex"},
    {"QOR_KIVFCA_LOG_DRIVE_ENTRY", "kivFcaLogDrvBoxIndex"},
    {"QOR_KIVFCA_SPARE_ENTRY", "kivFcaSpareBoxIndex"},
    {"QOR_KIVFCA_PHY_DRIVE_ENTRY", "kivFcaPhyDrvBoxIndex"},
    {"QOR_KIVFCA_RES_VOLUME_ENTRY", "kivExtArrRsrcVolBoxIndex"},
    {"QOR_KIVFCA_SNAPSHOT_ENTRY", "kivExtArrSnapshotBoxIndex"},
    {"QOR_KIVFCA_CHASSIS_ENTRY", "kivSsChassisIndex"},
    {"QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY", "kivSsIoSlotChassisIndex"},
    {"QOR_KIVFCA_POWER_SUPPLY_ENTRY", "kivSsPowerSupplyChassisIndex"},
    {"QOR_KIVFCA_FAN_MODULE_ENTRY", "kivSsFanModuleChassisIndex"},
    {"QOR_KIVFCA_TEMP_SENSOR_ENTRY", "kivSsTempSensorChassisIndex"},
    {"QOR_KIVFCA_BACKPLANE_ENTRY", "kivSsBackplaneChassisIndex"},
};
// The three catalogued tables left out are QOR_KIVFCA_HOST_CNTLR_ENTRY,
// QOR_KIVFCA_FIBRE_ATTACH_ENTRY and QOR_KIVFCA_SCSI_ATTACH_ENTRY, whose single index is not a box
// or chassis number. A new table indexed by box needs a row above and a higher count here.
static_assert(std::size(kBoxIndexColumns) == 13, "thirteen tables have a box column");

}  // namespace

// Looks the table up by a plain scan from the top, which is enough for 13 rows:
// "QOR_KIVFCA_SPARE_ENTRY" gives "kivFcaSpareBoxIndex". The result points to a string literal, so
// it stays valid for the whole run and must not be freed.
const char* boxIndexColumn(const std::string& xmlName) {
    for (const auto& entry : kBoxIndexColumns) {
        // Compares the characters and not the pointers, with case counting, so the name may come
        // from any buffer.
        if (xmlName == entry.xmlName) return entry.column;
    }
    // An unknown or empty name ends here just like a table without a box column, so null does not
    // tell the cases apart. Callers must test for it before making a std::string of the result.
    return nullptr;
}

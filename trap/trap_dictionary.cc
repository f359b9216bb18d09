// The built-in dictionary of the traps the module describes.
#include "trap/trap_dictionary.h"

#include <cstring>
#include <iterator>

namespace {

// Each entry names its own list, also where two lists hold the same names.
// clang-format off
const char* const ccmSmtpServerFailNotifParams[] = {"ccmSmtpServersPort"};
// Six names, though by the trap's description the failure cause is sent only when the copy did not
// succeed. A trap with the first five is therefore complete.
const char* const ccCopyCompletionParams[] = {"ccCopyServerAddress", "ccCopyFileName", "ccCopyState", "ccCopyTimeStarted", "ccCopyTimeCompleted", "ccCopyFailCause"};
// The same two names as the next list. As separate arrays, a name added for one trap does not
// appear in the other.
const char* const dmDomainIdNotAssignedNotifyParams[] = {"notifyVsanIndex", "cffFcFeElementName"};
const char* const dmNewPrincipalSwitchNotifyParams[] = {"notifyVsanIndex", "cffFcFeElementName"};
// Only the VSAN, without the element name of the two lists above. fcNameServerDatabaseFullParams
// consists of the same single name.
const char* const dmFabricChangeNotifyParams[] = {"notifyVsanIndex"};
const char* const cefcModuleStatusChangeParams[] = {"cefcModuleOperStatus", "cefcModuleStatusLastChangeTime"};
// The operational status comes before the administrative one here, while linkDownParams,
// linkUpParams and vsanStatusChangeParams have them the other way round. A position in one list
// therefore says nothing about the same position in another.
const char* const cefcPowerStatusChangeParams[] = {"cefcFRUPowerOperStatus", "cefcFRUPowerAdminStatus"};
// Insertion and removal name the same single object, so the bindings do not tell them apart. The
// trap's OID does, ending in .0.3 for insertion and .0.4 for removal.
const char* const cefcFRUInsertedParams[] = {"entPhysicalContainedIn"};
const char* const cefcFRURemovedParams[] = {"entPhysicalContainedIn"};
// Four names start with entPhysical and one with cefc: a list may mix objects of several modules.
// The MIB in the trapList entry is the one that defines the trap, not necessarily each name.
const char* const cefcUnrecognizedFRUParams[] = {"entPhysicalClass", "entPhysicalVendorType", "entPhysicalName", "entPhysicalModelName", "cefcPhysicalStatus"};
const char* const cefcFanTrayStatusChangeParams[] = {"cefcFanTrayOperStatus"};
// The threshold comes before the measured value; in risingAlarmParams and fallingAlarmParams the
// value comes first.
const char* const entSensorThresholdNotificationParams[] = {"entSensorThresholdValue", "entSensorValue"};
const char* const ciscoExtScsiLunDiscDoneNotifyParams[] = {"ciscoExtScsiLunDiscStatus"};
// Down and up carry the same three names for trunks, unlike linkDownParams and linkUpParams, which
// differ in their last name.
const char* const fcTrunkIfDownNotifyParams[] = {"fcTrunkIfOperStatus", "fcTrunkIfOperStatusCause", "fcTrunkIfOperStatusCauseDescr"};
const char* const fcTrunkIfUpNotifyParams[] = {"fcTrunkIfOperStatus", "fcTrunkIfOperStatusCause", "fcTrunkIfOperStatusCauseDescr"};
// The neighbor's node and port names, then a reason code followed by its explanation. The same
// pair of code and explanation closes the lists for rejected requests of the Fabric Configuration
// Server, the Name Server and the Zone Server.
const char* const fcIfElpRejectParams[] = {"fcIfElpNbrNodeName", "fcIfElpNbrPortName", "fcIfElpRejectReasonCode", "fcIfElpRejectReasonCodeExpl"};
// With both packet counts in the trap, the loss follows by subtraction: 5 sent and 3 received mean
// 2 lost.
const char* const fcPingCompletionNotifyParams[] = {"fcPingAddress", "fcPingTxPackets", "fcPingRxPackets"};
const char* const fcsReqRejNotifyParams[] = {"fcsRejReasonCode", "fcsRejReasonCodeExplanation"};
const char* const fcsDiscoveryCompleteNotifyParams[] = {"fcsVsanDiscoveryName"};
const char* const fcTraceRouteCompletionNotifyParams[] = {"fcTraceRouteTargetAddr", "fcTraceRouteOperStatus"};
// The three flash completion lists hold a status and nothing else. That the trap arrived says only
// that the operation ended; how it ended has to be read from this value.
const char* const ciscoFlashCopyCompletionTrapParams[] = {"ciscoFlashCopyStatus"};
const char* const ciscoFlashPartitioningCompletionTrapParams[] = {"ciscoFlashPartitioningStatus"};
const char* const ciscoFlashMiscOpCompletionTrapParams[] = {"ciscoFlashMiscOpStatus"};
const char* const ciscoFlashDeviceChangeTrapParams[] = {"ciscoFlashDeviceIndex"};
// The neighbor's current state comes before its previous one, so the last two names read backwards
// in time.
const char* const fspfNbrStateChangeNotifyParams[] = {"ifIndex", "notifyVsanIndex", "fspfDomainId", "fspfIfNbrDomainId", "fspfIfNbrState", "fspfIfPrevNbrState"};
// The threshold is a 64-bit number in three parts: the low and high 32 bits of its absolute value,
// and a status that gives its sign. High 1 and low 5 stand for 4294967296 + 5 = 4294967301. The
// first four names are shared with the falling list.
const char* const cHcRisingAlarmParams[] = {"cHcAlarmVariable", "cHcAlarmSampleType", "cHcAlarmAbsValue", "cHcAlarmValueStatus", "cHcAlarmRisingThreshAbsValueLo", "cHcAlarmRisingThreshAbsValueHi", "cHcAlarmRisingThresholdValStatus", "cHcAlarmRisingEventIndex"};
// Differs from the rising list in the last four names, the three threshold parts and the event
// index. The two must change together where they describe the alarm itself.
const char* const cHcFallingAlarmParams[] = {"cHcAlarmVariable", "cHcAlarmSampleType", "cHcAlarmAbsValue", "cHcAlarmValueStatus", "cHcAlarmFallingThreshAbsValueLo", "cHcAlarmFallingThreshAbsValueHi", "cHcAlarmFallingThrsholdValStatus", "cHcAlarmFallingEventIndex"};
// The failure counter and type, then the initiator that failed last. The address type precedes the
// address because the octets of the address can only be read once the type is known.
const char* const cIscsiTgtLoginFailureParams[] = {"cIscsiTgtLoginFailures", "cIscsiTgtLastFailureType", "cIscsiTgtLastIntrFailureName", "cIscsiTgtLastIntrFailureAddrType", "cIscsiTgtLastIntrFailureAddr"};
// The mirror of the list above: the initiator reports the target that failed last, in the same
// order of five names.
const char* const cIscsiIntrLoginFailureParams[] = {"cIscsiIntrLoginFailures", "cIscsiIntrLastFailureType", "cIscsiIntrLastTgtFailureName", "cIscsiIntrLastTgtFailureAddrType", "cIscsiIntrLastTgtFailureAddr"};
// Shorter than the two login lists: it names the remote node but gives no address for it.
const char* const cIscsiInstSessionFailureParams[] = {"cIscsiInstSsnFailures", "cIscsiInstLastSsnFailureType", "cIscsiInstLastSsnRmtNodeName"};
const char* const fcNameServerRejectRegNotifyParams[] = {"fcNameServerPortName", "fcNameServerRejectReasonCode", "fcNameServerRejReasonCodeExp"};
const char* const fcNameServerDatabaseFullParams[] = {"notifyVsanIndex"};
// The one list that names sysUpTime. A v2c or v3 notification also starts with a sysUpTime binding
// of its own, which the lists here do not count, so this trap can carry it twice.
const char* const ciscoRFSwactNotifParams[] = {"cRFStatusUnitId", "sysUpTime", "cRFStatusLastSwactReasonCode"};
// Two pairs of unit ID and state, first the reporting unit's and then its peer's.
const char* const ciscoRFProgressionNotifParams[] = {"cRFStatusUnitId", "cRFStatusUnitState", "cRFStatusPeerUnitId", "cRFStatusPeerUnitState"};
// The two RSCN lists differ only in the reason code, for ELS and ILS requests. Unlike the other
// rejections they have no name for an explanation of the code.
const char* const rscnElsRejectReqNotifyParams[] = {"rscnElsRejReasonCode", "rscnNotifyFcId"};
const char* const rscnIlsRejectReqNotifyParams[] = {"rscnIlsRejReasonCode", "rscnNotifyFcId"};
const char* const ciscoScsiTgtDevStatusChangedParams[] = {"ciscoScsiTgtDeviceStatus"};
const char* const ciscoScsiLuStatusChangedParams[] = {"ciscoScsiLuStatus"};
const char* const clogMessageGeneratedParams[] = {"clogHistFacility", "clogHistSeverity", "clogHistMsgName", "clogHistMsgText", "clogHistTimestamp"};
const char* const cseHaRestartNotifyParams[] = {"cseHaRestartReason", "cseHaRestartService", "cseHaRestartStateless"};
const char* const ciscoSystemClockChangedParams[] = {"csyClockDateAndTime"};
// Creation adds the interface's name to its index; the deletion list below has the index alone.
const char* const virtualNwIfCreateEntryNotifyParams[] = {"virtualNwIfIndex", "ifName"};
const char* const virtualNwIfDeleteEntryNotifyParams[] = {"virtualNwIfIndex"};
const char* const vsanStatusChangeParams[] = {"notifyVsanIndex", "vsanAdminState", "vsanOperState"};
// Shortage and recovery carry the same count, so the OID tells the direction. By their
// descriptions the levels differ: with a maximum of 1000 the shortage is reported at 200 and the
// recovery at 250, which keeps a count wavering around 200 from sending both in turn.
const char* const wwnmType1WwnShortageNotifyParams[] = {"wwnmType1AvailableWwns"};
const char* const wwnmType1WwnAvailableNotifyParams[] = {"wwnmType1AvailableWwns"};
// The same pair again for the Type Other pool, which has its own counter and its own two OIDs.
const char* const wwnmTypeOtherWwnShortageNotifyParams[] = {"wwnmTypeOtherAvailableWwns"};
const char* const wwnmTypeOtherWwnAvailableNotifyParams[] = {"wwnmTypeOtherAvailableWwns"};
// The format precedes the ID, since it tells how the ID's octets are to be read.
const char* const zoneServiceReqRejNotifyParams[] = {"zoneMemberFormat", "zoneMemberID", "zoneServiceRejReasonCode", "zoneServiceRejReasonCodeExp"};
// Failure and success each have a VSAN object of their own, so the second name differs between the
// two lists while ifIndex is shared.
const char* const zoneMergeFailureNotifyParams[] = {"ifIndex", "zoneMergeFailureVSANNum"};
const char* const zoneMergeSuccessNotifyParams[] = {"ifIndex", "zoneMergeSuccessVSANNum"};
const char* const zoneDefZoneBehaviourChngNotifyParams[] = {"zoneDefaultZoneBehaviour"};
// The standard linkDown has the first three names; the cause is an addition for Fibre Channel
// interfaces. A device that follows only IF-MIB sends three of the four.
const char* const linkDownParams[] = {"ifIndex", "ifAdminStatus", "ifOperStatus", "fcIfOperStatusCause"};
// As for linkDown, but the fourth name is the operating mode, since a link that came up has no
// cause of failure to report.
const char* const linkUpParams[] = {"ifIndex", "ifAdminStatus", "ifOperStatus", "fcIfOperMode"};
// Equal to the falling list except for the threshold at the end. The names are those of RMON-MIB
// and must not be mixed with the cHc ones above, which split their values into parts.
const char* const risingAlarmParams[] = {"alarmIndex", "alarmVariable", "alarmSampleType", "alarmValue", "alarmRisingThreshold"};
const char* const fallingAlarmParams[] = {"alarmIndex", "alarmVariable", "alarmSampleType", "alarmValue", "alarmFallingThreshold"};
const char* const vrrpTrapNewMasterParams[] = {"vrrpOperMasterIpAddr"};
const char* const vrrpTrapAuthFailureParams[] = {"vrrpTrapPacketSrc", "vrrpTrapAuthErrorType"};
// Belongs to the entry whose OID, .1.3.6.1.3.94, is the shortest in trapList: it has no trailing
// trap number as the others do.
const char* const connUnitStatusChangeParams[] = {"connUnitStatus", "connUnitState"};

// clang-format on

}  // namespace

// Expands to two neighboring initializers, the array and its length: TRAP_NAMES(linkUpParams)
// gives linkUpParams, 4. The count follows when a name is added to a list. std::size accepts
// arrays and refuses a bare pointer, so a wrong argument does not compile.
#define TRAP_NAMES(list) list, std::size(list)
// For traps without objects, such as coldStart. C++ has no arrays of length zero, so the pointer
// is null; a loop bounded by the count never reads it.
#define NO_NAMES nullptr, 0

// clang-format off
const TrapDefinition trapList[] = {
    {"CISCO-CALLHOME-MIB", "ccmSmtpServerFailNotif", ".1.3.6.1.4.1.9.9.300.0.1", TRAP_NAMES(ccmSmtpServerFailNotifParams), "The device failed to send an e-mail notification through a configured SMTP server."},
    {"CISCO-CONFIG-COPY-MIB", "ccCopyCompletion", ".1.3.6.1.4.1.9.9.96.2.1.1", TRAP_NAMES(ccCopyCompletionParams), "A configuration copy request has completed; the failure cause is included only when it did not succeed."},
    {"CISCO-DM-MIB", "dmDomainIdNotAssignedNotify", ".1.3.6.1.4.1.9.9.302.1.3.0.1", TRAP_NAMES(dmDomainIdNotAssignedNotifyParams), "No Domain ID could be configured or assigned on a VSAN, so the switch may isolate E_ports on that VSAN."},
    {"CISCO-DM-MIB", "dmNewPrincipalSwitchNotify", ".1.3.6.1.4.1.9.9.302.1.3.0.2", TRAP_NAMES(dmNewPrincipalSwitchNotifyParams), "The sending switch has become the new Principal Switch on a VSAN."},
    {"CISCO-DM-MIB", "dmFabricChangeNotify", ".1.3.6.1.4.1.9.9.302.1.3.0.3", TRAP_NAMES(dmFabricChangeNotifyParams), "The switch sent or received a Build Fabric or ReConfigure Fabric message on a VSAN."},
    {"CISCO-ENTITY-FRU-CONTROL-MIB", "cefcModuleStatusChange", ".1.3.6.1.4.1.9.9.117.2.0.1", TRAP_NAMES(cefcModuleStatusChangeParams), "The operational status of a module has changed."},
    {"CISCO-ENTITY-FRU-CONTROL-MIB", "cefcPowerStatusChange", ".1.3.6.1.4.1.9.9.117.2.0.2", TRAP_NAMES(cefcPowerStatusChangeParams), "The power status of a field-replaceable unit has changed."},
    {"CISCO-ENTITY-FRU-CONTROL-MIB", "cefcFRUInserted", ".1.3.6.1.4.1.9.9.117.2.0.3", TRAP_NAMES(cefcFRUInsertedParams), "A field-replaceable unit was inserted."},
    {"CISCO-ENTITY-FRU-CONTROL-MIB", "cefcFRURemoved", ".1.3.6.1.4.1.9.9.117.2.0.4", TRAP_NAMES(cefcFRURemovedParams), "A field-replaceable unit was removed."},
    {"CISCO-ENTITY-FRU-CONTROL-MIB", "cefcUnrecognizedFRU", ".1.3.6.1.4.1.9.9.117.2.0.5", TRAP_NAMES(cefcUnrecognizedFRUParams), "A field-replaceable unit was inserted whose product ID is not supported."},
    {"CISCO-ENTITY-FRU-CONTROL-MIB", "cefcFanTrayStatusChange", ".1.3.6.1.4.1.9.9.117.2.0.6", TRAP_NAMES(cefcFanTrayStatusChangeParams), "The operational status of a fan tray has changed."},
    {"CISCO-ENTITY-SENSOR-MIB", "entSensorThresholdNotification", ".1.3.6.1.4.1.9.9.91.2.0.1", TRAP_NAMES(entSensorThresholdNotificationParams), "A sensor value crossed a threshold listed in the sensor threshold table."},
    {"CISCO-EXT-SCSI-MIB", "ciscoExtScsiLunDiscDoneNotify", ".1.3.6.1.4.1.9.9.299.1.2.0.1", TRAP_NAMES(ciscoExtScsiLunDiscDoneNotifyParams), "A LUN discovery cycle has completed."},
    {"CISCO-FC-FE-MIB", "fcTrunkIfDownNotify", ".1.3.6.1.4.1.9.9.289.1.3.0.1", TRAP_NAMES(fcTrunkIfDownNotifyParams), "A trunk interface is about to enter the down state from another state."},
    {"CISCO-FC-FE-MIB", "fcTrunkIfUpNotify", ".1.3.6.1.4.1.9.9.289.1.3.0.2", TRAP_NAMES(fcTrunkIfUpNotifyParams), "A trunk interface has left the down state for another state."},
    {"CISCO-FC-FE-MIB", "fcIfElpReject", ".1.3.6.1.4.1.9.9.289.1.3.0.3", TRAP_NAMES(fcIfElpRejectParams), "The interface received an ELP request and rejected it."},
    {"CISCO-FCPING-MIB", "fcPingCompletionNotify", ".1.3.6.1.4.1.9.9.295.1.3.0.1", TRAP_NAMES(fcPingCompletionNotifyParams), "A sequence of pings has completed and a notification on completion was requested."},
    {"CISCO-FCS-MIB", "fcsReqRejNotify", ".1.3.6.1.4.1.9.9.297.1.4.0.1", TRAP_NAMES(fcsReqRejNotifyParams), "The Fabric Configuration Server rejected a request; the reason code and its explanation are included."},
    {"CISCO-FCS-MIB", "fcsDiscoveryCompleteNotify", ".1.3.6.1.4.1.9.9.297.1.4.0.2", TRAP_NAMES(fcsDiscoveryCompleteNotifyParams), "The Fabric Configuration Server has completed a discovery cycle."},
    {"CISCO-FCTRACEROUTE-MIB", "fcTraceRouteCompletionNotify", ".1.3.6.1.4.1.9.9.296.1.3.0.1", TRAP_NAMES(fcTraceRouteCompletionNotifyParams), "A trace route test has completed and a notification on completion was requested."},
    {"CISCO-FLASH-MIB", "ciscoFlashCopyCompletionTrap", ".1.3.6.1.4.1.9.9.10.1.3.0.1", TRAP_NAMES(ciscoFlashCopyCompletionTrapParams), "A flash copy operation has completed."},
    {"CISCO-FLASH-MIB", "ciscoFlashPartitioningCompletionTrap", ".1.3.6.1.4.1.9.9.10.1.3.0.2", TRAP_NAMES(ciscoFlashPartitioningCompletionTrapParams), "A flash partitioning operation has completed."},
    {"CISCO-FLASH-MIB", "ciscoFlashMiscOpCompletionTrap", ".1.3.6.1.4.1.9.9.10.1.3.0.3", TRAP_NAMES(ciscoFlashMiscOpCompletionTrapParams), "A miscellaneous flash operation has completed."},
    {"CISCO-FLASH-MIB", "ciscoFlashDeviceChangeTrap", ".1.3.6.1.4.1.9.9.10.1.3.0.4", TRAP_NAMES(ciscoFlashDeviceChangeTrapParams), "A removable flash device was inserted or removed."},
    {"CISCO-FSPF-MIB", "fspfNbrStateChangeNotify", ".1.3.6.1.4.1.9.9.287.3.0.1", TRAP_NAMES(fspfNbrStateChangeNotifyParams), "The state of an FSPF neighbor has changed to a terminal state."},
    {"CISCO-HC-ALARM-MIB", "cHcRisingAlarm", ".1.3.6.1.4.1.9.10.93.2.0.1", TRAP_NAMES(cHcRisingAlarmParams), "A high capacity alarm entry crossed its rising threshold."},
    {"CISCO-HC-ALARM-MIB", "cHcFallingAlarm", ".1.3.6.1.4.1.9.10.93.2.0.2", TRAP_NAMES(cHcFallingAlarmParams), "A high capacity alarm entry crossed its falling threshold."},
    {"CISCO-ISCSI-MIB", "cIscsiTgtLoginFailure", ".1.3.6.1.4.1.9.10.94.2.0.1", TRAP_NAMES(cIscsiTgtLoginFailureParams), "A login was failed by an iSCSI target."},
    {"CISCO-ISCSI-MIB", "cIscsiIntrLoginFailure", ".1.3.6.1.4.1.9.10.94.2.0.2", TRAP_NAMES(cIscsiIntrLoginFailureParams), "A login was failed by an iSCSI initiator."},
    {"CISCO-ISCSI-MIB", "cIscsiInstSessionFailure", ".1.3.6.1.4.1.9.10.94.2.0.3", TRAP_NAMES(cIscsiInstSessionFailureParams), "An active iSCSI session was failed by the initiator or the target."},
    {"CISCO-NS-MIB", "fcNameServerRejectRegNotify", ".1.3.6.1.4.1.9.9.293.1.4.0.1", TRAP_NAMES(fcNameServerRejectRegNotifyParams), "The Name Server rejected a registration request; the reason code and its explanation are included."},
    {"CISCO-NS-MIB", "fcNameServerDatabaseFull", ".1.3.6.1.4.1.9.9.293.1.4.0.2", TRAP_NAMES(fcNameServerDatabaseFullParams), "The Name Server cannot allocate space for a new entry."},
    {"CISCO-RF-MIB", "ciscoRFSwactNotif", ".1.3.6.1.4.1.9.9.176.2.0.1", TRAP_NAMES(ciscoRFSwactNotifParams), "The newly active redundant unit reports a switch of activity."},
    {"CISCO-RF-MIB", "ciscoRFProgressionNotif", ".1.3.6.1.4.1.9.9.176.2.0.2", TRAP_NAMES(ciscoRFProgressionNotifParams), "The redundancy state of the active unit or of its peer unit has changed."},
    {"CISCO-RSCN-MIB", "rscnElsRejectReqNotify", ".1.3.6.1.4.1.9.9.292.1.4.0.1", TRAP_NAMES(rscnElsRejectReqNotifyParams), "The RSCN module rejected an SCR or RSCN request."},
    {"CISCO-RSCN-MIB", "rscnIlsRejectReqNotify", ".1.3.6.1.4.1.9.9.292.1.4.0.2", TRAP_NAMES(rscnIlsRejectReqNotifyParams), "The RSCN module rejected an SW_RSCN request."},
    {"CISCO-SCSI-MIB", "ciscoScsiTgtDevStatusChanged", ".1.3.6.1.4.1.9.10.95.2.0.1", TRAP_NAMES(ciscoScsiTgtDevStatusChangedParams), "A SCSI target device reports an abnormal status."},
    {"CISCO-SCSI-MIB", "ciscoScsiLuStatusChanged", ".1.3.6.1.4.1.9.10.95.2.0.2", TRAP_NAMES(ciscoScsiLuStatusChangedParams), "The status of a SCSI logical unit has changed."},
    {"CISCO-SYSLOG-MIB", "clogMessageGenerated", ".1.3.6.1.4.1.9.9.41.2.0.1", TRAP_NAMES(clogMessageGeneratedParams), "The device generated a syslog message."},
    {"CISCO-SYSTEM-EXT-MIB", "cseHaRestartNotify", ".1.3.6.1.4.1.9.9.305.1.3.5.0.1", TRAP_NAMES(cseHaRestartNotifyParams), "A service or process on the active supervisor was restarted."},
    {"CISCO-SYSTEM-MIB", "ciscoSystemClockChanged", ".1.3.6.1.4.1.9.9.131.2.0.1", TRAP_NAMES(ciscoSystemClockChangedParams), "The local date and time of the system was changed manually."},
    {"CISCO-VIRTUAL-NW-IF-MIB", "virtualNwIfCreateEntryNotify", ".1.3.6.1.4.1.9.9.290.1.3.0.1", TRAP_NAMES(virtualNwIfCreateEntryNotifyParams), "A virtual interface was created in the virtual interface table."},
    {"CISCO-VIRTUAL-NW-IF-MIB", "virtualNwIfDeleteEntryNotify", ".1.3.6.1.4.1.9.9.290.1.3.0.2", TRAP_NAMES(virtualNwIfDeleteEntryNotifyParams), "A virtual interface was deleted from the virtual interface table."},
    {"CISCO-VSAN-MIB", "vsanStatusChange", ".1.3.6.1.4.1.9.9.282.1.3.0.1", TRAP_NAMES(vsanStatusChangeParams), "The operational state of a VSAN has changed."},
    {"CISCO-WWNMGR-MIB", "wwnmType1WwnShortageNotify", ".1.3.6.1.4.1.9.9.286.1.2.1.0.1", TRAP_NAMES(wwnmType1WwnShortageNotifyParams), "The number of available Type 1 WWNs fell to 20, 10 or 0 percent of the maximum."},
    {"CISCO-WWNMGR-MIB", "wwnmType1WwnAvailableNotify", ".1.3.6.1.4.1.9.9.286.1.2.1.0.2", TRAP_NAMES(wwnmType1WwnAvailableNotifyParams), "The number of available Type 1 WWNs rose again to 25, 15 or 5 percent of the maximum after a shortage."},
    {"CISCO-WWNMGR-MIB", "wwnmTypeOtherWwnShortageNotify", ".1.3.6.1.4.1.9.9.286.1.2.1.0.3", TRAP_NAMES(wwnmTypeOtherWwnShortageNotifyParams), "The number of available Type Other WWNs fell to 20, 10 or 0 percent of the maximum."},
    {"CISCO-WWNMGR-MIB", "wwnmTypeOtherWwnAvailableNotify", ".1.3.6.1.4.1.9.9.286.1.2.1.0.4", TRAP_NAMES(wwnmTypeOtherWwnAvailableNotifyParams), "The number of available Type Other WWNs rose again to 25, 15 or 5 percent of the maximum after a shortage."},
    {"CISCO-ZS-MIB", "zoneServiceReqRejNotify", ".1.3.6.1.4.1.9.9.294.1.4.0.1", TRAP_NAMES(zoneServiceReqRejNotifyParams), "The local Zone Server rejected a registration request; the reason code and its explanation are included."},
    {"CISCO-ZS-MIB", "zoneMergeFailureNotify", ".1.3.6.1.4.1.9.9.294.1.4.0.2", TRAP_NAMES(zoneMergeFailureNotifyParams), "A zone merge failed on a link."},
    {"CISCO-ZS-MIB", "zoneMergeSuccessNotify", ".1.3.6.1.4.1.9.9.294.1.4.0.3", TRAP_NAMES(zoneMergeSuccessNotifyParams), "A zone merge completed successfully on a link."},
    {"CISCO-ZS-MIB", "zoneDefZoneBehaviourChngNotify", ".1.3.6.1.4.1.9.9.294.1.4.0.4", TRAP_NAMES(zoneDefZoneBehaviourChngNotifyParams), "The default zone behaviour has changed."},
    {"ENTITY-MIB", "entConfigChange", ".1.3.6.1.2.1.47.2.0.1", NO_NAMES, "The value of entLastChangeTime has changed; the entity tables may need to be polled again."},
    {"IF-MIB", "linkDown", ".1.3.6.1.6.3.1.1.5.3", TRAP_NAMES(linkDownParams), "A communication link is about to enter the down state from some other state."},
    {"IF-MIB", "linkUp", ".1.3.6.1.6.3.1.1.5.4", TRAP_NAMES(linkUpParams), "A communication link has left the down state for some other state."},
    {"RMON-MIB", "risingAlarm", ".1.3.6.1.2.1.16.0.1", TRAP_NAMES(risingAlarmParams), "An alarm entry crossed its rising threshold."},
    {"RMON-MIB", "fallingAlarm", ".1.3.6.1.2.1.16.0.2", TRAP_NAMES(fallingAlarmParams), "An alarm entry crossed its falling threshold."},
    {"SNMPv2-MIB", "coldStart", ".1.3.6.1.6.3.1.1.5.1", NO_NAMES, "The SNMP entity is reinitializing itself and its configuration may have been altered."},
    {"SNMPv2-MIB", "warmStart", ".1.3.6.1.6.3.1.1.5.2", NO_NAMES, "The SNMP entity is reinitializing itself and its configuration is unaltered."},
    {"SNMPv2-MIB", "authenticationFailure", ".1.3.6.1.6.3.1.1.5.5", NO_NAMES, "The SNMP entity received a protocol message that was not properly authenticated."},
    {"VRRP-MIB", "vrrpTrapNewMaster", ".1.3.6.1.2.1.68.0.1", TRAP_NAMES(vrrpTrapNewMasterParams), "The sending agent has transitioned to the Master state."},
    {"VRRP-MIB", "vrrpTrapAuthFailure", ".1.3.6.1.2.1.68.0.2", TRAP_NAMES(vrrpTrapAuthFailureParams), "A packet was received from a router whose authentication key or type conflicts with this router's."},
    {"FCMGMT-MIB", "connUnitStatusChange", ".1.3.6.1.3.94", TRAP_NAMES(connUnitStatusChangeParams), "The overall status of the connectivity unit has changed."},
};
// clang-format on

const std::size_t trapListLength = std::size(trapList);

// Adding or dropping an entry stops the build until this number is changed too, so an entry lost
// in an edit of the long table does not go unnoticed.
static_assert(std::size(trapList) == 63, "the dictionary holds 63 traps");

// Gives the index of the first entry at or after `from` with this OID, or trapListLength if there
// is none. To look for a further match, call again with the index plus one: linkDown is found at
// 53 from 0, and a search from 54 returns 63.
std::size_t findTrap(const char* trapOid, std::size_t from) {
    // A `from` at or beyond the length skips the loop and counts as not found, so resuming after
    // the last entry needs no check.
    for (std::size_t i = from; i < trapListLength; ++i) {
        // The whole text must be equal, with the leading dot that oid_to_str also writes.
        // "1.3.6.1.3.94" and ".1.3.6.1.3.94.0" both miss connUnitStatusChange. strcmp needs a real
        // string, so a null from oid_to_str has to be caught before the call.
        if (std::strcmp(trapList[i].trapOid, trapOid) == 0) return i;
    }
    // One past the last index: compare the result with trapListLength before using it on trapList.
    return trapListLength;
}

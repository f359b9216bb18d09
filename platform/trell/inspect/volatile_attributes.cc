/*
 * Decides by name which attributes a comparison leaves out, starting from a fixed table of columns
 * that change by themselves. A filter made with extra entries sorts them into exact names, kept in
 * a hash set beside the table's names, and wildcard patterns, kept in a list. A lookup tries the
 * set first and the patterns only after a miss. The set holds views, not strings, so the text
 * behind each view must stay where it is for as long as any copy of the filter lives.
 */
#include "platform/trell/inspect/volatile_attributes.h"

#include <fnmatch.h>

#include <iterator>

namespace trell {

namespace {

// The columns of the table catalogue whose values move between two
// collections of an array nobody touched: counters of I/O, errors and
// events, clocks and times, the progress of a rebuild, live sensor and
// test readings, and the space in use.  Not the states, conditions,
// sizes, models, serial numbers and revisions, whose change is news.
// Kept in step with the list in doc/trell.1.scd (volatile_attributes_test).
constexpr VolatileAttribute kDefault[] = {
    {"kivFcaCntlrBlinkTime", "QOR_KIVFCA_CNTLR_ENTRY", "time"},
    {"kivFcaAccelReadErrs", "QOR_KIVFCA_ACCEL_ENTRY", "counter"},
    {"kivFcaAccelWriteErrs", "QOR_KIVFCA_ACCEL_ENTRY", "counter"},
    {"kivFcaLogDrvPercentRebuild", "QOR_KIVFCA_LOG_DRIVE_ENTRY", "progress"},
    {"kivFcaLogDrvBlinkTime", "QOR_KIVFCA_LOG_DRIVE_ENTRY", "time"},
    {"kivFcaSparePercentRebuild", "QOR_KIVFCA_SPARE_ENTRY", "progress"},
    {"kivFcaPhyDrvUsedReallocs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvRefHours", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "time"},
    {"kivFcaPhyDrvHReads", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvReads", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvHWrites", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvWrites", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvHSeeks", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvSeeks", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvRecvReadErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvHardWriteErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvRecvWriteErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvHSeekErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvSeekErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvSpinupTime", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "time"},
    {"kivFcaPhyDrvFunctTest1", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "reading"},
    {"kivFcaPhyDrvFunctTest2", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "reading"},
    {"kivFcaPhyDrvFunctTest3", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "reading"},
    {"kivFcaPhyDrvOtherTimeouts", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvBadRecvReads", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvBadRecvWrites", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvFormatErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvNotReadyErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvHotPlugs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvMediaErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvHardwareErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvAbortedCmds", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvSpinUpErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvBadTargetErrs", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvBusFaults", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "counter"},
    {"kivFcaPhyDrvBlinkTime", "QOR_KIVFCA_PHY_DRIVE_ENTRY", "time"},
    {"kivExtArrRsrcVolFreeActiveSpace", "QOR_KIVFCA_RES_VOLUME_ENTRY", "usage"},
    {"kivExtArrRsrcVolFreeNewSpace", "QOR_KIVFCA_RES_VOLUME_ENTRY", "usage"},
    {"kivExtArrSnapshotUsedSpace", "QOR_KIVFCA_SNAPSHOT_ENTRY", "usage"},
    {"kivSsChassisTime", "QOR_KIVFCA_CHASSIS_ENTRY", "time"},
    {"kivSsTempSensorCurrentValue", "QOR_KIVFCA_TEMP_SENSOR_ENTRY", "reading"},
};

// One of these three characters is enough to make a pattern. A lone ']' or a backslash is not, so
// such text is compared as an exact name.
bool is_pattern(const std::string& text) {
    return text.find_first_of("*?[") != std::string::npos;
}

}  // namespace

// Built once, on the first call, in the table's order; the reference stays valid until the
// program's static objects are destroyed.
const std::vector<VolatileAttribute>& default_volatile_attributes() {
    static const std::vector<VolatileAttribute> list(std::begin(kDefault), std::end(kDefault));
    return list;
}

AttributeFilter::AttributeFilter() = default;

// Only the name of a table entry counts here, not its block or kind. An extra name that is already
// in the table changes nothing, since the set keeps one of each.
AttributeFilter AttributeFilter::volatile_ones(const std::vector<std::string>& extra) {
    AttributeFilter f;
    f._owned = std::make_shared<std::vector<std::string>>();
    f._owned->reserve(extra.size());  // never grows past this: the views stay put
    // These views point at string literals, which last as long as the program, so they need no
    // copy in _owned.
    for (const auto& a : kDefault) f._names.insert(a.name);
    for (const auto& text : extra) {
        if (is_pattern(text)) {
            f._patterns.push_back(text);
        } else {
            // The string is copied first and the view taken of the copy, because `extra` belongs
            // to the caller and may be gone before the filter is.
            f._owned->push_back(text);
            f._names.insert(f._owned->back());
        }
    }
    return f;
}

// With the extra pattern "kivFcaPhyDrv*", "kivFcaPhyDrvModel" misses the set and is hidden by the
// pattern, while "kivFcaLogDrvModel" matches neither and is kept.
bool AttributeFilter::hides(std::string_view name) const {
    if (_names.count(name) != 0) return true;
    if (_patterns.empty()) return false;
    // fnmatch needs a terminated string, which a view does not promise; the copy is made only when
    // there are patterns to try.
    const std::string text(name);
    for (const auto& p : _patterns) {
        if (fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
    }
    return false;
}

}  // namespace trell

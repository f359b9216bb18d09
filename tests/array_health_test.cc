// The hardware health read from controller documents: condition values,
// components, the roll-up per controller and per array, and the agent
// status line of the module's log.
#include "platform/trell/inspect/array_health.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace trell {
namespace {

// A controller document of the module's form with the given rows: block
// name, then the ENTRY lines' attributes (index first).
struct TestRow {
    // Rows of one block must stand next to each other, because document_text opens a new element
    // each time this name changes.
    std::string block;
    std::string entry;  // the ENTRY line's attributes as the module writes them
};

// Builds the document in one pass over the rows. A row with an empty `entry` opens its block but
// writes no ENTRY line, which is how the cases form a table without rows. `tail` goes between the
// last block and the root's closing tag, so it becomes a child of QOR_ARRAY like the blocks.
std::string document_text(const std::vector<TestRow>& rows, const std::string& tail = "") {
    std::string text = "<QOR_ARRAY host_ipaddress=\"10.0.0.1\" community=\"****\" >\n";
    text += "\t<QOR_CNTLR_MODEL controller_model=\"qor40\" />\n";
    std::string open;
    for (const auto& r : rows) {
        // The element stays open while the name is the same: drive 1 and drive 2 of a case become
        // two ENTRY lines of one block.
        if (r.block != open) {
            if (!open.empty()) text += "\t</" + open + ">\n";
            text += "\t<" + r.block + "  mib=\"QOR-KIVFCA-MIB\">\n";
            open = r.block;
        }
        if (!r.entry.empty()) text += "\t\t<ENTRY  " + r.entry + " />\n";
    }
    // No later row closes the last block. Without any rows `open` is still empty and there is
    // nothing to close.
    if (!open.empty()) text += "\t</" + open + ">\n";
    return text + tail + "</QOR_ARRAY>\n";
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a parse error
// the test is marked failed and carries on with whatever `doc` holds, so the whole text is printed
// to explain the failures that follow.
Document parsed(const std::string& text) {
    Document doc;
    std::string error;
    EXPECT_TRUE(parse_document(text, "test", &doc, &error)) << error << "\n" << text;
    return doc;
}

// The box is always 1, so `index` alone tells drives apart. The model is a column that is no
// condition and must not be judged. Two spaces follow each index attribute and one follows the
// model, the spacing formatIndexAttributes produces.
std::string drive(int index, const std::string& condition) {
    return "kivFcaPhyDrvBoxIndex=\"1\"  kivFcaPhyDrvIndex=\"" + std::to_string(index) +
           "\"  kivFcaPhyDrvModel=\"MDL\" kivFcaPhyDrvCondition=\"" + condition + "\"";
}

// Ends inside the open quotes of the condition: a case appends the value and the closing quote, as
// in kController + "2\"".
const char kController[] =
    "kivFcaCntlrBoxIndex=\"1\"  kivFcaCntlrBoxIoSlot=\"1\"  kivFcaCntlrCondition=\"";
const char kDrives[] = "QOR_KIVFCA_PHY_DRIVE_ENTRY";
const char kCntlr[] = "QOR_KIVFCA_CNTLR_ENTRY";

// Only the exact texts 1 to 4 have a name, and 1 still counts as Unknown although it reads
// "Other". Anything else is Unknown and keeps its raw value in the parentheses. "22" would come
// out as OK if only its first digit were read.
TEST(ArrayHealth, ConditionValues) {
    struct Case {
        std::string value;
        Health health;
        std::string text;
    } cases[] = {
        {"1", Health::Unknown, "Other (1)"},     {"2", Health::Ok, "OK (2)"},
        {"3", Health::Degraded, "Degraded (3)"}, {"4", Health::Failed, "Failed (4)"},
        {"0", Health::Unknown, "unknown (0)"},   {"5", Health::Unknown, "unknown (5)"},
        {"22", Health::Unknown, "unknown (22)"}, {"", Health::Unknown, "unknown ()"},
        {"ok", Health::Unknown, "unknown (ok)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(condition_health(c.value), c.health) << "value '" << c.value << "'";
        EXPECT_EQ(condition_text(c.value), c.text) << "value '" << c.value << "'";
    }
}

// `order` runs from best to worst, so the worse of two is the one at the greater position: Unknown
// (1) against Degraded (2) gives order[2]. The loops take both orders of the arguments and equal
// pairs too.
TEST(ArrayHealth, WorseOrdersFailedDegradedUnknownOk) {
    const Health order[] = {Health::Ok, Health::Unknown, Health::Degraded, Health::Failed};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(worse(order[i], order[j]), order[std::max(i, j)]) << i << " " << j;
        }
        Health back;
        // ASSERT, since `back` has no value until the conversion succeeds. The two name functions
        // must be inverse to each other for all four states.
        ASSERT_TRUE(health_from_name(health_name(order[i]), &back)) << i;
        EXPECT_EQ(back, order[i]) << health_name(order[i]);
    }
    Health h;
    EXPECT_FALSE(health_from_name("fine", &h));
}

// The name has to end in "Condition" with something before it: the bare word is refused, and so is
// kivFcaConditionRev, which has it in the middle.
TEST(ArrayHealth, ConditionColumns) {
    for (const char* name :
         {"kivFcaPhyDrvCondition", "kivSsChassisFanCondition", "kivSsScsiAttachmentPathCondition"})
        EXPECT_TRUE(is_condition_column(name)) << name;
    for (const char* name : {"kivFcaPhyDrvStatus", "Condition", "kivFcaConditionRev", ""})
        EXPECT_FALSE(is_condition_column(name)) << name;
}

// Components × values → the controller's health and what is named.
TEST(ArrayHealth, ControllerRollUp) {
    struct Case {
        const char* what;
        std::vector<TestRow> rows;
        Health health;
        // Counts rows that hold a condition, not cells: the chassis row has three condition cells
        // and counts as 1, and a drive that is OK counts as well.
        std::size_t judged;
        std::vector<std::string> named;  // the components not OK, in order
    } cases[] = {
        {"all OK",
         {{kCntlr, std::string(kController) + "2\""},
          {kDrives, drive(1, "2")},
          {kDrives, drive(2, "2")}},
         Health::Ok,
         3,
         {}},
        {"one drive degraded",
         {{kCntlr, std::string(kController) + "2\""},
          {kDrives, drive(1, "2")},
          {kDrives, drive(2, "3")}},
         Health::Degraded,
         3,
         {"physical drive box 1 drive 2"}},
        {"failed beats degraded",
         {{kCntlr, std::string(kController) + "4\""}, {kDrives, drive(1, "3")}},
         Health::Failed,
         2,
         {"controller box 1 slot 1", "physical drive box 1 drive 1"}},
        {"degraded beats other",
         {{kDrives, drive(1, "1")}, {kDrives, drive(2, "3")}},
         Health::Degraded,
         2,
         {"physical drive box 1 drive 1", "physical drive box 1 drive 2"}},
        {"other is not ok",
         {{kDrives, drive(1, "1")}, {kDrives, drive(2, "2")}},
         Health::Unknown,
         2,
         {"physical drive box 1 drive 1"}},
        {"a value off the scale is unknown",
         {{kDrives, drive(1, "7")}},
         Health::Unknown,
         1,
         {"physical drive box 1 drive 1"}},
        {"a table with no rows judges nothing",
         {{kCntlr, std::string(kController) + "2\""}, {kDrives, ""}},
         Health::Ok,
         1,
         {}},
        {"rows without a condition are not judged",
         {{kCntlr, std::string(kController) + "2\""},
          {"QOR_KIVFCA_RES_VOLUME_ENTRY",
           "kivExtArrRsrcVolBoxIndex=\"1\"  kivExtArrRsrcVolIndex=\"1\"  "
           "kivExtArrRsrcVolStatus=\"4\""}},
         Health::Ok,
         1,
         {}},
        {"no condition at all is unknown", {{kDrives, ""}}, Health::Unknown, 0, {}},
        {"the worst cell of a row",
         {{"QOR_KIVFCA_CHASSIS_ENTRY",
           "kivSsChassisIndex=\"1\"  kivSsChassisOverallCondition=\"2\" "
           "kivSsChassisFanCondition=\"4\" kivSsChassisTemperatureCondition=\"3\""}},
         Health::Failed,
         1,
         {"chassis 1"}},
    };
    for (const auto& c : cases) {
        const Document doc = parsed(document_text(c.rows));
        // The name passed here is not in the document. Each component has to carry it, because an
        // array's list mixes the components of several controllers.
        const ControllerHealth h = controller_health("QOR1", doc);
        EXPECT_EQ(h.health, c.health) << c.what << ": " << health_name(h.health);
        EXPECT_EQ(h.judged, c.judged) << c.what;
        std::vector<std::string> named;
        for (const auto& comp : h.not_ok) {
            named.push_back(comp.name);
            EXPECT_EQ(comp.controller, "QOR1") << c.what;
            EXPECT_FALSE(comp.cells.empty()) << c.what << ": " << comp.name;
        }
        // Compares the order too. A controller's list follows its rows, so the case "degraded
        // beats other" has the Unknown drive 1 before the Degraded drive 2; only the array's
        // not_ok() puts the worst first.
        EXPECT_EQ(named, c.named) << c.what;
    }
}

TEST(ArrayHealth, ComponentCarriesItsTableIndexAndCells) {
    const Document doc = parsed(document_text({{kDrives, drive(5, "4")}}));
    const ControllerHealth h = controller_health("QOR2", doc);
    // Stops here on a wrong count, because the next line takes the first element.
    ASSERT_EQ(h.not_ok.size(), 1u);
    const Component& c = h.not_ok[0];
    EXPECT_EQ(c.table, kDrives);
    // Index attributes as name=value, joined by one blank: the same form as the keys in the texts
    // of the document changes.
    EXPECT_EQ(c.key, "kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=5");
    EXPECT_EQ(c.health, Health::Failed);
    // The model column of the row must not show up here, only the condition.
    ASSERT_EQ(c.cells.size(), 1u);
    EXPECT_EQ(c.cells[0].first, "kivFcaPhyDrvCondition");
    EXPECT_EQ(c.cells[0].second, "Failed (4)");
    // The text puts together the component's name, controller and health, then its cells in
    // parentheses, so it can be read without the document.
    EXPECT_EQ(c.text(),
              "physical drive box 1 drive 5 (controller QOR2): failed (kivFcaPhyDrvCondition "
              "Failed (4))");
}

// A document cut short or with tables not read is never ok, whatever its
// rows say; a bad row still shows through.
TEST(ArrayHealth, IncompleteDocumentIsNeverOk) {
    // The expected values agree with worse(): a marker in the tail turns Ok into Unknown, which
    // ranks below it, but cannot hide a Failed row, since Failed ranks below Unknown.
    struct Case {
        const char* what;
        std::string tail;
        std::string condition;
        Health health;
    } cases[] = {
        {"incomplete, rows OK", "<QOR_INCOMPLETE_BLOCKS blocks=\"QOR_KIVFCA_PHY_DRIVE_ENTRY\" />\n",
         "2", Health::Unknown},
        {"failed tables, rows OK", "<QOR_FAILED_BLOCKS blocks=\"QOR_KIVFCA_FAN_MODULE_ENTRY\" />\n",
         "2", Health::Unknown},
        {"incomplete, a row failed",
         "<QOR_INCOMPLETE_BLOCKS blocks=\"QOR_KIVFCA_PHY_DRIVE_ENTRY\" />\n", "4", Health::Failed},
        {"complete, rows OK", "", "2", Health::Ok},
    };
    for (const auto& c : cases) {
        const Document doc = parsed(document_text({{kDrives, drive(1, c.condition)}}, c.tail));
        const ControllerHealth h = controller_health("QOR1", doc);
        EXPECT_EQ(h.health, c.health) << c.what << ": " << health_name(h.health);
        // `unsure` is filled exactly when the tail holds a marker, also where a failed row has
        // already settled the health.
        EXPECT_EQ(h.unsure.empty(), c.tail.empty()) << c.what;
    }
    // A controller without a document has no rows to judge and must count as Unknown, not as OK.
    EXPECT_EQ(controller_unknown("QOR3", "not stored").health, Health::Unknown);
}

// Controllers × agent status → the array.
TEST(ArrayHealth, ArrayRollUp) {
    // A controller with a single drive, so it adds one component to the array's list when `value`
    // is not "2" and none when it is. They are all called QOR1, which does not matter to the
    // roll-up.
    const auto with = [](const char* value) {
        return controller_health("QOR1", parsed(document_text({{kDrives, drive(1, value)}})));
    };
    struct Case {
        const char* what;
        std::vector<ControllerHealth> controllers;
        // On the same scale as the condition values, with 0 for a status that was not seen.
        int agent_status;
        Health health;
        // The agent status is a component of its own when it is not 2: a failed agent over good
        // documents gives 1. A controller that is not stored makes the array Unknown but names no
        // component, hence 0 in the last case.
        std::size_t not_ok;
    } cases[] = {
        {"all OK", {with("2"), with("2")}, 2, Health::Ok, 0},
        {"one controller degraded", {with("2"), with("3")}, 2, Health::Degraded, 1},
        {"failed and degraded", {with("4"), with("3")}, 2, Health::Failed, 2},
        {"agent failed, documents OK", {with("2")}, 4, Health::Failed, 1},
        {"agent other", {with("2")}, 1, Health::Unknown, 1},
        {"agent status not seen", {with("2")}, 0, Health::Unknown, 1},
        {"no controller", {}, 2, Health::Unknown, 0},
        {"a controller not stored",
         {with("2"), controller_unknown("QOR2", "lost")},
         2,
         Health::Unknown,
         0},
    };
    for (const auto& c : cases) {
        const ArrayHealth a = array_health(c.controllers, c.agent_status);
        EXPECT_EQ(a.health, c.health) << c.what << ": " << health_name(a.health);
        EXPECT_EQ(a.not_ok().size(), c.not_ok) << c.what;
    }
    // The worst first, the agent status first among its equals.
    const ArrayHealth a = array_health({with("3"), with("4")}, 4);
    // The agent and one drive are both Failed and the other drive is Degraded. The Degraded
    // controller is passed first, so a list left in the order of the input would fail here.
    const auto list = a.not_ok();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "agent status");
    EXPECT_EQ(list[1].health, Health::Failed);
    EXPECT_EQ(list[2].health, Health::Degraded);
}

// Turns the word after "Agent Status:" into its number on the condition scale, whatever blank or
// newline follows it. A line with no word there, or without the phrase, gives 0, the value
// array_health takes as not seen.
TEST(ArrayHealth, AgentStatusLine) {
    struct Case {
        std::string line;
        int status;
    } cases[] = {
        {"> QORInt::_test_snmp_connection connection OK - Agent Status: OK ", 2},
        {"> QORInt::_test_snmp_connection connection OK - Agent Status: Failed ", 4},
        {"> QORInt::_test_snmp_connection connection OK - Agent Status: Degraded\n", 3},
        {"> QORInt::_test_snmp_connection connection OK - Agent Status: Other ", 1},
        {"> QORInt::_test_snmp_connection connection OK - Agent Status:  ", 0},
        {"> QORInt::_test_snmp_connection connection NOT-OK or SNMP Driver not installed \n", 0},
        {"> QORInt::get_controllers (entry point): \n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_status_of_line(c.line), c.status) << c.line;
}

// A known table has its own noun and a label for each index, so box 2 and index 5 read "box 2
// drive 5". An unknown table falls back to its block name in lower case, followed by the
// attributes as name=value.
TEST(ArrayHealth, ComponentNames) {
    struct Case {
        std::string block;
        Attributes index;
        std::string name;
    } cases[] = {
        {"QOR_KIVFCA_PHY_DRIVE_ENTRY",
         {{"kivFcaPhyDrvBoxIndex", "2"}, {"kivFcaPhyDrvIndex", "5"}},
         "physical drive box 2 drive 5"},
        {"QOR_KIVFCA_HOST_CNTLR_ENTRY", {{"kivFcaHostCntlrIndex", "3"}}, "host controller 3"},
        {"QOR_KIVFCA_POWER_SUPPLY_ENTRY",
         {{"kivSsPowerSupplyChassisIndex", "1"}, {"kivSsPowerSupplyIndex", "2"}},
         "power supply chassis 1 supply 2"},
        // Index attributes other than the table's count: named as they are.
        {"QOR_KIVFCA_CHASSIS_ENTRY", {{"a", "1"}, {"b", "2"}}, "chassis a=1 b=2"},
        {"QOR_NEW_ENTRY", {{"x", "1"}}, "qor_new_entry x=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(component_name(c.block, c.index), c.name) << c.block;
}

}  // namespace
}  // namespace trell

// One table walk against the scripted agent: blocks, ENTRY lines, the box
// filter, the end of a table, failures, the row limit and every release.
#include <gtest/gtest.h>

#include <array>

#include "array/qor_int.h"
#include "host/collect_file.h"
#include "host/snmp_session.h"
#include "tests/fakes/fakes.h"
#include "tests/test_support.h"
#include "tests/walk_fixture.h"

using testing_support::put_end_marker;
using testing_support::put_row;
using testing_support::table_named;

namespace {

const char kSlots[] = "QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY";
const char kOpen[] = "\t<QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n";
const char kClose[] = "\t</QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY>\n";

// The tests compare output byte for byte, so the spacing counts: two spaces after ENTRY and after
// each index attribute, one before the closing slash. slot_entry(1, 2, 6) gives chassis index 1,
// slot index 2 and controller type 6.
std::string slot_entry(int chassis, int slot, int value) {
    return "\t\t<ENTRY  kivSsIoSlotChassisIndex=\"" + std::to_string(chassis) +
           "\"  kivSsIoSlotIndex=\"" + std::to_string(slot) + "\"  kivSsIoSlotControllerType=\"" +
           std::to_string(value) + "\" />\n";
}

// What one walk leaves behind. `opened` is the walker's return value and `text` the output of the
// newest document; `failed` and `incomplete` hold table names, each followed by a colon.
struct Walk {
    bool opened;
    std::string text;
    std::string failed;
    std::string incomplete;
};

// The lines logged at level 3000.
std::string error_lines() {
    std::string errors;
    for (const auto& l : fakes::log_lines()) {
        if (l.level == 3000) errors += l.text;
    }
    return errors;
}

class TableWalkerTest : public ::testing::Test {
  protected:
    // The fake agent's rows, the log, the request list and the counters outlive a test, so each
    // test starts with a reset; loops over cases repeat it.
    void SetUp() override { fakes::reset(); }

    // Walks `xml` for box `box` on a fresh session and document.
    Walk walk(const std::string& xml, const std::string& box, int max_rows = -1) {
        const MibTableSpec& t = table_named(xml);
        QORInt array("10.0.0.5", "secret", 15000, 10);
        SNMPInt session;
        EXPECT_TRUE(session.open("10.0.0.5", "secret", 10, 15000));
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "10.0.0.5", "QOR1", 0);
        // A negative `max_rows` means the table's own limit; zero or more is handed on as given.
        const bool opened = array.getTableWithHolesMultiIndex(
            &doc, &session, t.columns, t.columnCount, t.entryOid, t.xmlName, t.mibName,
            max_rows < 0 ? t.maxRows : max_rows, t.indexColumnCount, t.indexColumns, t.formatHints,
            t.indexWriter, box);
        doc.closeCollect();
        const auto c = fakes::counters();
        EXPECT_EQ(c.init_while_live, 0) << "a request was built before the last was freed";
        EXPECT_EQ(c.init_vbnds, c.free_vbnds) << "every request is freed";
        return Walk{opened, fakes::documents().back()->text, array.failed_blocks(),
                    array.incomplete_blocks()};
    }

    // Puts one cell of the walked column, number 3, under the index chassis.slot: slot_row(2, 1,
    // 7) sets 7 at the OID ending in .1.3.2.1. No cells are set for the indexes themselves; their
    // values in the output come from the end of the OID.
    static void slot_row(int chassis, int slot, int value) {
        fakes::set(
            ".1.3.6.1.4.1.232.8.2.2.2.1.3." + std::to_string(chassis) + "." + std::to_string(slot),
            fakes::integer(value));
    }
};

TEST_F(TableWalkerTest, WritesOneEntryPerRowOfTheBox) {
    slot_row(1, 1, 5);
    slot_row(1, 2, 6);
    slot_row(2, 1, 7);
    put_end_marker();
    const Walk w = walk(kSlots, "1");
    EXPECT_TRUE(w.opened);
    EXPECT_EQ(w.text, kOpen + slot_entry(1, 1, 5) + slot_entry(1, 2, 6) + kClose);
    EXPECT_EQ(w.failed, "");

    // The requests: a GETNEXT on the walked column, then a GET of the row.
    const auto r = fakes::requests();
    // ASSERT ends the test when there are too few requests, since the lines below index the list
    // directly. The first GETNEXT starts from index 0.0, and r[2] goes on from 1.1, the row just
    // read.
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0].kind, fakes::Request::GetNext);
    EXPECT_EQ(r[0].oids, std::vector<std::string>{".1.3.6.1.4.1.232.8.2.2.2.1.3.0.0"});
    EXPECT_EQ(r[1].kind, fakes::Request::Get);
    EXPECT_EQ(r[1].oids, std::vector<std::string>{".1.3.6.1.4.1.232.8.2.2.2.1.3.1.1"});
    EXPECT_EQ(r[1].names, std::vector<std::string>{"kivSsIoSlotControllerType"});
    EXPECT_EQ(r[2].oids, std::vector<std::string>{".1.3.6.1.4.1.232.8.2.2.2.1.3.1.1"});
    // Rows of box 2 are read and skipped; the walk ends in the next column.
    EXPECT_EQ(r.size(), 7u);
    // Three rows at two requests each, plus the GETNEXT that leaves the column, make the seven.
    // Four of them are GETNEXTs, and each answer's OID is turned into text once.
    EXPECT_EQ(fakes::counters().texts_given, 4);
}

TEST_F(TableWalkerTest, OutcomesOfOneTable) {
    const std::string failed = std::string(kSlots) + ":";
    // An empty table returns false, writes nothing and is listed as failed, while rows that all
    // belong to other boxes still open and close a block. The box is compared as a whole index, so
    // 1 does not pick 10 or 12. Slot 10 follows slot 9 because OIDs sort by number; as text it
    // would come first. Index 0.0 is where the walk starts, and GETNEXT answers only what lies
    // after it.
    const struct {
        const char* label;
        std::vector<std::array<int, 3>> rows;  // chassis, slot, value
        std::string box;
        bool opened;
        std::string text;
        std::string failed;
    } cases[] = {
        {"no rows", {}, "1", false, "", failed},
        {"rows of other boxes only",
         {{2, 1, 7}, {3, 1, 8}},
         "1",
         true,
         std::string(kOpen) + kClose,
         ""},
        {"box 1 beside boxes 10 and 12",
         {{1, 1, 5}, {10, 1, 6}, {12, 1, 7}},
         "1",
         true,
         kOpen + slot_entry(1, 1, 5) + kClose,
         ""},
        {"box 10 alone",
         {{1, 1, 5}, {10, 1, 6}, {12, 1, 7}},
         "10",
         true,
         kOpen + slot_entry(10, 1, 6) + kClose,
         ""},
        {"numeric order",
         {{1, 9, 5}, {1, 10, 6}},
         "1",
         true,
         kOpen + slot_entry(1, 9, 5) + slot_entry(1, 10, 6) + kClose,
         ""},
        {"all-zero index is never read",
         {{0, 0, 1}, {1, 1, 5}},
         "1",
         true,
         kOpen + slot_entry(1, 1, 5) + kClose,
         ""},
    };
    for (const auto& c : cases) {
        fakes::reset();
        for (const auto& row : c.rows) slot_row(row[0], row[1], row[2]);
        put_end_marker();
        const Walk w = walk(kSlots, c.box);
        EXPECT_EQ(w.opened, c.opened) << c.label;
        EXPECT_EQ(w.text, c.text) << c.label;
        EXPECT_EQ(w.failed, c.failed) << c.label;
    }
}

TEST_F(TableWalkerTest, AnAnswerThatDoesNotAdvanceEndsTheTable) {
    // An answer inside the walked column that does not move forward means
    // the agent's ordering is broken: the table is cut short.  An answer
    // outside the column is the table's ordinary end.
    const struct {
        // The shorter OID is the column with no index, and .30.1.2 merely begins with the same
        // characters as column .3: a prefix test on the text without the dot would take it for a
        // row. Index 0.5 lies inside the column but before 1.1, so it goes backwards.
        const char* label;
        std::string answer;  // what the second GETNEXT (request 3) answers
        bool cut_short;
    } cases[] = {
        {"same row", ".1.3.6.1.4.1.232.8.2.2.2.1.3.1.1", true},
        {"earlier row", ".1.3.6.1.4.1.232.8.2.2.2.1.3.0.5", true},
        {"shorter oid", ".1.3.6.1.4.1.232.8.2.2.2.1.3", false},
        {"other table", ".1.3.6.1.4.1.232.8.2.2.2.1.30.1.2", false},
    };
    for (const auto& c : cases) {
        fakes::reset();
        slot_row(1, 1, 5);
        slot_row(1, 2, 6);
        // Requests count from 1: the first GETNEXT, the GET of row 1.1, then the GETNEXT answered
        // here. Row 1.2 exists, so only this answer keeps it out of the text.
        fakes::agent().next_override[3] = c.answer;
        const Walk w = walk(kSlots, "1");
        EXPECT_EQ(w.text, kOpen + slot_entry(1, 1, 5) + kClose) << c.label;
        EXPECT_EQ(fakes::requests().size(), 3u) << c.label;
        EXPECT_EQ(w.incomplete, c.cut_short ? std::string(kSlots) + ":" : "") << c.label;
        EXPECT_EQ(error_lines(),
                  c.cut_short ? "> QORInt::getTableWithHolesMultiIndex "
                                "QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY  table cut short after 1 rows\n"
                              : "")
            << c.label;
    }
}

TEST_F(TableWalkerTest, EndOfMibViewIsTheEndOfTheTable) {
    // Nothing after the table: the agent answers endOfMibView, with the
    // name asked for.
    slot_row(1, 1, 5);
    // Without the end marker, row 1.1 is the last thing the agent holds. The name in the answer
    // equals the one asked for, just as in the same-row case above, so only the endOfMibView type
    // tells the two apart.
    const Walk w = walk(kSlots, "1");
    EXPECT_EQ(w.text, kOpen + slot_entry(1, 1, 5) + kClose);
    EXPECT_EQ(w.incomplete, "");
    EXPECT_EQ(error_lines(), "");
}

TEST_F(TableWalkerTest, FailuresEndTheTableAndMarkItCutShort) {
    const std::string failed = std::string(kSlots) + ":";
    // Stops at the column; each case adds the index that the failed GETNEXT started from, .0.0 for
    // the first row and .1.1 for the second.
    const std::string getnext_line =
        "> QORInt::getTableWithHolesMultiIndex QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY  get_next_oids "
        "failed .1.3.6.1.4.1.232.8.2.2.2.1.3";
    const std::string cut_line =
        "> QORInt::getTableWithHolesMultiIndex QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY  table cut short "
        "after ";
    // Odd requests are GETNEXTs and even ones GETs, so 1 and 2 hit the first row, 3 and 4 the
    // second. Before a row is written the table also counts as failed; after it the block is
    // closed and kept. A failed GET logs only the cut-short line, and a missing OID text is logged
    // like a failed GETNEXT.
    const struct {
        const char* label;
        std::set<int> fail_requests;
        std::set<int> null_texts;
        std::string text, failed;
        std::string logged;  // at level 3000
    } cases[] = {
        {"GETNEXT fails on the first row",
         {1},
         {},
         "",
         failed,
         getnext_line + ".0.0\n" + cut_line + "0 rows\n"},
        {"GETNEXT fails on a later row",
         {3},
         {},
         kOpen + slot_entry(1, 1, 5) + kClose,
         "",
         getnext_line + ".1.1\n" + cut_line + "1 rows\n"},
        {"GET fails on the first row", {2}, {}, "", failed, cut_line + "0 rows\n"},
        {"GET fails on a later row",
         {4},
         {},
         kOpen + slot_entry(1, 1, 5) + kClose,
         "",
         cut_line + "1 rows\n"},
        {"no OID text for the answer",
         {},
         {1},
         "",
         failed,
         getnext_line + ".0.0\n" + cut_line + "0 rows\n"},
    };
    for (const auto& c : cases) {
        fakes::reset();
        slot_row(1, 1, 5);
        slot_row(1, 2, 6);
        put_end_marker();
        fakes::agent().fail_requests = c.fail_requests;
        fakes::agent().null_oid_text = c.null_texts;
        const Walk w = walk(kSlots, "1");
        EXPECT_EQ(w.text, c.text) << c.label;
        EXPECT_EQ(w.failed, c.failed) << c.label;
        // Every failure, whether or not a row was read, marks the table.
        EXPECT_EQ(w.incomplete, failed) << c.label;
        EXPECT_EQ(error_lines(), c.logged) << c.label;
    }
}

TEST_F(TableWalkerTest, StopsAfterTheRowLimitCountingOnlyWrittenRows) {
    for (int slot = 1; slot <= 5; ++slot) slot_row(1, slot, 1);
    // Box 1 sorts first, so its five rows are skipped before box 2 begins. If they counted, the
    // last slot written would be 1019 instead of 1024. The 1030 rows of box 2 leave six beyond the
    // limit.
    for (int slot = 1; slot <= 1030; ++slot) slot_row(2, slot, 2);
    put_end_marker();
    const Walk w = walk(kSlots, "2");
    std::size_t entries = 0;
    for (std::string::size_type p = w.text.find("<ENTRY"); p != std::string::npos;
         p = w.text.find("<ENTRY", p + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1024u);
    EXPECT_NE(w.text.find(slot_entry(2, 1024, 2) + kClose), std::string::npos);
    EXPECT_EQ(w.text.find("kivSsIoSlotIndex=\"1025\""), std::string::npos);
    // Five skipped rows and 1024 written ones, two requests each.
    EXPECT_EQ(fakes::requests().size(), 2u * (5 + 1024));
    // The limit is no failure: logged, but the table is not cut short.
    EXPECT_EQ(w.incomplete, "");
    EXPECT_EQ(error_lines(),
              "> QORInt::getTableWithHolesMultiIndex QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY  row limit "
              "1024 reached\n");
}

TEST_F(TableWalkerTest, MissingCellsAreLeftOutOfTheEntry) {
    const MibTableSpec& fans = table_named("QOR_KIVFCA_FAN_MODULE_ENTRY");
    // Cell values count up from 10, and cells 2 and 4, counted from 0, are left out. The serial
    // number therefore holds 13, not 12: a hole drops its own attribute and does not shift the
    // later ones.
    put_row(fans, ".1.1", 10, {2, 4});
    put_end_marker();
    const Walk w = walk(fans.xmlName, "1");
    EXPECT_EQ(w.text,
              "\t<QOR_KIVFCA_FAN_MODULE_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n"
              "\t\t<ENTRY  kivSsFanModuleChassisIndex=\"1\"  kivSsFanModuleIndex=\"1\"  "
              "kivSsFanModuleStatus=\"10\" kivSsFanModuleCondition=\"11\" "
              "kivSsFanModuleSerialNumber=\"13\" />\n"
              "\t</QOR_KIVFCA_FAN_MODULE_ENTRY>\n");
    EXPECT_TRUE(testing_support::well_formed_xml(w.text));
}

TEST_F(TableWalkerTest, TablesWithoutBoxColumnAreWrittenWhole) {
    const MibTableSpec& fibre = table_named("QOR_KIVFCA_FIBRE_ATTACH_ENTRY");
    // This table has a single index and no box column, so the box 1 passed below must not filter:
    // rows 2 and 17 have to appear as well.
    put_row(fibre, ".1", 1);
    put_row(fibre, ".2", 1);
    put_row(fibre, ".17", 1);
    put_end_marker();
    const Walk w = walk(fibre.xmlName, "1");
    EXPECT_NE(w.text.find("kivSsFibreAttachmentIndex=\"17\""), std::string::npos);
    EXPECT_NE(w.text.find("kivSsFibreAttachmentIndex=\"2\""), std::string::npos);
}

TEST_F(TableWalkerTest, ControllerRowsCarryTheModelName) {
    const MibTableSpec& cntlr = table_named("QOR_KIVFCA_CNTLR_ENTRY");
    // Cell values count up from 3, so the firmware revision is 4. The model, the first cell, comes
    // out as text instead of a number because its column has a format hint.
    put_row(cntlr, ".1.1", 3);
    put_end_marker();
    const Walk w = walk(cntlr.xmlName, "1");
    EXPECT_NE(w.text.find("<ENTRY  kivFcaCntlrBoxIndex=\"1\"  kivFcaCntlrBoxIoSlot=\"1\"  "
                          "kivFcaCntlrModel=\"Model: qor40\" kivFcaCntlrFWRev=\"4\""),
              std::string::npos)
        << w.text;
    int hint_lines = 0;
    for (const auto& l : fakes::log_lines()) {
        if (l.text == "QORInt: > kivFcaCntlrModelFmtHints FormatModel \n") ++hint_lines;
    }
    EXPECT_EQ(hint_lines, 1);
    EXPECT_EQ(fakes::requests()[1].hints, 1);
}

TEST_F(TableWalkerTest, TableWalkerVisitsEveryTableInOrder) {
    const MibTableSpec& slots = table_named(kSlots);
    // Only this table gets a row. The other tables of the catalogue are walked too, find nothing
    // and join the failed list in catalogue order, which the loop below rebuilds.
    put_row(slots, ".1.1", 5);
    put_end_marker();
    QORInt array("10.0.0.5", "secret", 15000, 10);
    SNMPInt session;
    ASSERT_TRUE(session.open("10.0.0.5", "secret", 10, 15000));
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "10.0.0.5", "QOR1", 0);
    array._qor_table_walker(&doc, &session, "1");
    std::string walked, expected_failed;
    for (const auto& l : fakes::log_lines()) {
        if (l.text.rfind("> QORInt::_qor_table_walker table ", 0) == 0) walked += l.text;
    }
    std::string expected;
    for (int i = 0; i < tableCatalogueLength; ++i) {
        expected +=
            std::string("> QORInt::_qor_table_walker table ") + tableCatalogue[i].xmlName + "\n";
        if (std::string(tableCatalogue[i].xmlName) != kSlots) {
            expected_failed += std::string(tableCatalogue[i].xmlName) + ":";
        }
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(array.failed_blocks(), expected_failed);
    EXPECT_EQ(fakes::documents().back()->text, kOpen + slot_entry(1, 1, 5) + kClose);
    doc.discardCollect();
}

}  // namespace

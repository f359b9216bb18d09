// The changes between documents as records: volatile attributes hidden, a
// removed row's values, a block's state, the changes every controller
// shares told once, and the JSON form read back to the same changes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trell/inspect/array_diff.h"
#include "platform/trell/inspect/diff_json.h"
#include "platform/trell/inspect/document_diff.h"

namespace {

using trell::Change;

// Reads in binary mode, so the parser gets the bytes as they are stored. A file that cannot be
// opened gives an empty string and no error here.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reports a parse error through the test and still returns the document, so the comparison that
// follows may fail as well.
trell::Document parsed(const std::string& text) {
    trell::Document doc;
    std::string error;
    EXPECT_TRUE(trell::parse_document(text, "t.xml", &doc, &error)) << error;
    return doc;
}

// Keeps the order of the changes, so the tests that compare these lists check the order too.
std::vector<std::string> texts(const std::vector<Change>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(trell::change_text(c));
    return out;
}

// A document of one controller: its chassis, a disk or two and a port.
std::string document(const std::string& fw, bool second_disk, const std::string& reads, bool port,
                     const std::string& tag) {
    // `reads` fills the controller's blink time and the reads of each drive, so one argument moves
    // all the volatile attributes at once. `fw`, the second disk and the port are the lasting
    // differences, and `tag` is the model.
    std::string t = "<QOR_ARRAY host_ipaddress=\"a\" community=\"****\" >\n";
    t += "\t<QOR_CNTLR_MODEL controller_model=\"" + tag + "\" />\n";
    t += "\t<QOR_KIVFCA_CNTLR_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n\t\t<ENTRY  kivFcaCntlrBoxIndex=\"1\""
         "  kivFcaCntlrBoxIoSlot=\"1\"  kivFcaCntlrFWRev=\"" +
         fw + "\" kivFcaCntlrBlinkTime=\"" + reads + "\" />\n\t</QOR_KIVFCA_CNTLR_ENTRY>\n";
    t += "\t<QOR_KIVFCA_PHY_DRIVE_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n";
    t += "\t\t<ENTRY  kivFcaPhyDrvBoxIndex=\"1\"  kivFcaPhyDrvIndex=\"1\"  kivFcaPhyDrvModel=\"M1\""
         " kivFcaPhyDrvReads=\"" +
         reads + "\" kivFcaPhyDrvSerialNum=\"S1\" />\n";
    // Going from true to false between two documents gives a removed row; the port below is used
    // the other way round, for an added row.
    if (second_disk)
        t += "\t\t<ENTRY  kivFcaPhyDrvBoxIndex=\"1\"  kivFcaPhyDrvIndex=\"2\"  "
             "kivFcaPhyDrvModel=\"M2\" kivFcaPhyDrvReads=\"" +
             reads + "\" kivFcaPhyDrvSerialNum=\"S2\" />\n";
    t += "\t</QOR_KIVFCA_PHY_DRIVE_ENTRY>\n";
    t += "\t<QOR_KIVFCA_FIBRE_ATTACH_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n\t\t<ENTRY  "
         "kivSsFibreAttachmentIndex=\"1\"  kivSsFibreAttachmentDevicePort=\"1\" />\n";
    if (port)
        t += "\t\t<ENTRY  kivSsFibreAttachmentIndex=\"2\"  kivSsFibreAttachmentDevicePort=\"2\" "
             "/>\n";
    t += "\t</QOR_KIVFCA_FIBRE_ATTACH_ENTRY>\n</QOR_ARRAY>\n";
    return t;
}

TEST(DocumentChanges, VolatileAttributesAreHiddenAndRemovedRowsShowTheirValues) {
    // From `a` to `b` the firmware changes, drive 2 goes, port 2 comes and the counters move from
    // 100 to 250. The model stays the same and must not be told.
    const auto a = parsed(document("1.0", true, "100", false, "qor40"));
    const auto b = parsed(document("2.0", false, "250", true, "qor40"));
    const std::vector<std::string> real = {
        "~ QOR_KIVFCA_CNTLR_ENTRY: kivFcaCntlrBoxIndex=1 kivFcaCntlrBoxIoSlot=1: "
        "kivFcaCntlrFWRev: 1.0 \u2192 2.0",
        "- QOR_KIVFCA_PHY_DRIVE_ENTRY: kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=2\n"
        "    kivFcaPhyDrvModel=M2\n    kivFcaPhyDrvSerialNum=S2",
        "+ QOR_KIVFCA_FIBRE_ATTACH_ENTRY: kivSsFibreAttachmentIndex=2\n"
        "    kivSsFibreAttachmentDevicePort=2",
    };
    // The filter also works inside a removed row: drive 2 is listed with its model and serial
    // number but without its reads.
    EXPECT_EQ(texts(trell::compare_documents(a, b, trell::AttributeFilter::volatile_ones())), real);
    const auto all = texts(trell::compare_documents(a, b, trell::AttributeFilter()));
    // Without a filter the two counters appear where they stand in the document: the blink time
    // after the firmware of the same row, and drive 1's reads before the removal of drive 2, which
    // now lists its reads too.
    const std::vector<std::string> everything = {
        real[0],
        "~ QOR_KIVFCA_CNTLR_ENTRY: kivFcaCntlrBoxIndex=1 kivFcaCntlrBoxIoSlot=1: "
        "kivFcaCntlrBlinkTime: 100 \u2192 250",
        "~ QOR_KIVFCA_PHY_DRIVE_ENTRY: kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=1: "
        "kivFcaPhyDrvReads: 100 \u2192 250",
        "- QOR_KIVFCA_PHY_DRIVE_ENTRY: kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=2\n"
        "    kivFcaPhyDrvModel=M2\n    kivFcaPhyDrvReads=100\n    kivFcaPhyDrvSerialNum=S2",
        real[2],
    };
    EXPECT_EQ(all, everything);
    // --ignore: the serial number too, also in a removed row's values.
    const auto more = texts(trell::compare_documents(
        a, b, trell::AttributeFilter::volatile_ones({"kivFcaCntlrFWRev", "*SerialNum"})));
    // Naming the firmware attribute removes that change altogether, while the pattern with the
    // star only takes the serial number out of the removed row. The added port is not touched.
    EXPECT_EQ(more,
              (std::vector<std::string>{"- QOR_KIVFCA_PHY_DRIVE_ENTRY: kivFcaPhyDrvBoxIndex=1 "
                                        "kivFcaPhyDrvIndex=2\n    kivFcaPhyDrvModel=M2",
                                        real[2]}));
}

// Every volatile attribute of a real document moved: nothing is left to
// tell, and --all tells each one.
TEST(DocumentChanges, AGoldenDocumentWithEveryCounterMovedIsUnchanged) {
    const std::string text = slurp(std::string(TRELL_GOLDEN_DIR) + "/demo-QOR1.xml");
    std::string moved = text;
    std::size_t occurrences = 0;
    for (const auto& v : trell::default_volatile_attributes()) {
        // The blank in front keeps a name from matching the end of a longer attribute name. The
        // group catches the old value.
        const std::regex value(" " + std::string(v.name) + "=\"([^\"]*)\"");
        std::smatch m;
        std::string out;
        // `from` points into `moved`, which therefore must not change during the search. The new
        // text grows in `out` and replaces `moved` after the pass.
        auto from = moved.cbegin();
        while (std::regex_search(from, moved.cend(), m, value)) {
            out.append(from, m[0].first);
            // Adds a 7 to the old value, so 100 becomes 1007. The result always differs from the
            // old value, even when that was empty.
            out += " " + std::string(v.name) + "=\"" + m[1].str() + "7\"";
            // Goes on behind the match in the old text, so that a value already changed is not
            // found again.
            from = m[0].second;
            ++occurrences;
        }
        // Copies what follows the last match, or the whole text when the attribute does not occur.
        out.append(from, moved.cend());
        moved = out;
    }
    // Without this an empty file, or names that match nothing, would leave both texts equal and
    // the next check would pass without testing anything.
    ASSERT_GT(occurrences, 20u);
    const auto a = parsed(text), b = parsed(moved);
    EXPECT_TRUE(trell::compare_documents(a, b, trell::AttributeFilter::volatile_ones()).empty());
    const auto all = trell::compare_documents(a, b, trell::AttributeFilter());
    // One change for each value rewritten: none is missed, told twice or merged with another.
    EXPECT_EQ(all.size(), occurrences);
    for (const auto& c : all) {
        EXPECT_EQ(c.kind, Change::Kind::Changed) << trell::change_text(c);
        // Also shows that old and new are not swapped.
        EXPECT_EQ(c.new_value, *c.old_value + "7") << trell::change_text(c);
    }
}

TEST(DocumentChanges, ABlockThatFailedIsAChangeOfState) {
    const std::string ok =
        "<QOR_ARRAY a=\"1\" >\n\t<QOR_KIVFCA_SPARE_ENTRY  mib=\"m\">\n\t\t<ENTRY  "
        "kivFcaSpareBoxIndex=\"1\"  kivFcaSpareStatus=\"3\" />\n\t</QOR_KIVFCA_SPARE_ENTRY>\n"
        "</QOR_ARRAY>\n";
    // Here the block is only named in the list of failed blocks and has no element of its own. The
    // name in the list ends in a colon, which must not appear in the change's block name.
    const std::string failed =
        "<QOR_ARRAY b=\"2\" >\n<QOR_FAILED_BLOCKS blocks=\"QOR_KIVFCA_SPARE_ENTRY:\" />\n"
        "</QOR_ARRAY>\n";
    // The root's attributes come first, then the block's state, its own attribute and its rows. An
    // attribute that one side lacks is shown as (none).
    EXPECT_EQ(texts(trell::compare_documents(parsed(ok), parsed(failed),
                                             trell::AttributeFilter::volatile_ones())),
              (std::vector<std::string>{
                  "~ QOR_ARRAY: a: 1 \u2192 (none)",
                  "~ QOR_ARRAY: b: (none) \u2192 2",
                  "~ QOR_KIVFCA_SPARE_ENTRY: complete \u2192 failed",
                  "~ QOR_KIVFCA_SPARE_ENTRY: mib: m \u2192 (none)",
                  "- QOR_KIVFCA_SPARE_ENTRY: kivFcaSpareBoxIndex=1\n    kivFcaSpareStatus=3",
              }));
}

// The changes differ in the attribute alone; block, key and values are fixed. The same letter in
// two controllers is therefore the same change, which is what gather_array_wide looks for.
trell::DocumentDiff controller(const std::string& tag, std::vector<std::string> changed) {
    trell::DocumentDiff d;
    d.tag = tag;
    d.old_path = "/s/old-" + tag + ".xml";
    d.new_path = "/s/new-" + tag + ".xml";
    for (const auto& attribute : changed) {
        Change c;
        c.block = "B";
        c.key = "k=1";
        c.attribute = attribute;
        c.old_value = "1";
        c.new_value = "2";
        d.changes.push_back(c);
    }
    return d;
}

TEST(ArrayChanges, WhatEveryControllerHoldsIsToldOnce) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> controllers;  // changed attributes of each
        std::vector<std::string> array_wide;
        std::vector<std::vector<std::string>> left;
    };
    // A single controller keeps its changes, although each of them is in every controller there
    // is. In "two alike" the second controller has q before p, and the shared list comes out as p,
    // q, the order of the first.
    const std::vector<Case> cases = {
        {"in all three", {{"p", "x"}, {"p", "y"}, {"p"}}, {"p"}, {{"x"}, {"y"}, {}}},
        {"in two of three", {{"p"}, {"p"}, {}}, {}, {{"p"}, {"p"}, {}}},
        {"one controller", {{"p"}}, {}, {{"p"}}},
        {"two alike", {{"p", "q"}, {"q", "p"}}, {"p", "q"}, {{}, {}}},
        {"nothing", {{}, {}}, {}, {{}, {}}},
    };
    for (const auto& c : cases) {
        trell::ArrayDiff diff;
        diff.target = "array7";
        for (std::size_t i = 0; i < c.controllers.size(); ++i)
            diff.controllers.push_back(controller("QOR" + std::to_string(i + 1), c.controllers[i]));
        // Moves the shared changes and does not copy them: they must be gone from each controller
        // afterwards.
        trell::gather_array_wide(&diff);
        std::vector<std::string> wide;
        for (const auto& ch : diff.array_wide) wide.push_back(ch.attribute);
        EXPECT_EQ(wide, c.array_wide) << c.what;
        // The loop reads both lists by position. A controller left without changes must stay in
        // the diff with an empty list.
        ASSERT_EQ(diff.controllers.size(), c.left.size()) << c.what;
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            std::vector<std::string> left;
            for (const auto& ch : diff.controllers[i].changes) left.push_back(ch.attribute);
            EXPECT_EQ(left, c.left[i]) << c.what << " QOR" << i + 1;
        }
    }
}

TEST(ArrayChanges, TheTextTellsArrayWideChangesFirstAndOnce) {
    trell::ArrayDiff diff;
    diff.target = "array7";
    diff.agent = "udp:192.0.2.7:161";
    diff.controllers = {controller("QOR1", {"p", "x"}), controller("QOR2", {"p"})};
    // Has to run before the text is made; until then p is still held by both controllers and
    // `array_wide` is empty.
    trell::gather_array_wide(&diff);
    // QOR2 has no changes of its own after the gathering, so its two path lines are left out,
    // while the line for every controller still names it.
    EXPECT_EQ(trell::array_diff_text(diff, true),
              "=== array7 (udp:192.0.2.7:161)\n"
              "@@ every controller: QOR1 QOR2 @@\n"
              "~ B: k=1: p: 1 \u2192 2\n"
              "--- /s/old-QOR1.xml\n+++ /s/new-QOR1.xml\n"
              "~ B: k=1: x: 1 \u2192 2\n");
    // The shared p counts once and x once, although three changes went in.
    EXPECT_EQ(diff.change_count(), 2u);
    // An agent equal to the target adds nothing, so the parentheses go. The first 11 characters
    // are exactly the heading with its newline.
    diff.agent = diff.target;
    EXPECT_EQ(trell::array_diff_text(diff, true).substr(0, 11), "=== array7\n");
    // With nothing to tell there is no text at all, not even a heading.
    EXPECT_EQ(trell::array_diff_text(trell::ArrayDiff(), true), "");
}

TEST(ArrayChanges, TheJsonFormReadsBackToTheSameChanges) {
    // Every kind of change, of two controllers, one shared.
    const auto old1 = parsed(document("1.0", true, "100", false, "qor40"));
    const auto new1 = parsed(document("2.0", false, "250", true, "qor72"));
    const auto old2 = parsed(document("1.0", false, "100", false, "qor40"));
    const auto new2 = parsed(document("1.0", false, "300", true, "qor40") + "");
    trell::ArrayDiff diff;
    // The quotes must be escaped in the JSON text, and the brackets and colons of the agent must
    // come back unchanged.
    diff.target = "array \"7\"";
    diff.agent = "udp:[::1]:1161";
    // The tuples hold pointers, so the parsed documents are not copied into the list.
    for (const auto& [tag, a, b] :
         {std::make_tuple("QOR1", &old1, &new1), std::make_tuple("QOR2", &old2, &new2)}) {
        trell::DocumentDiff d;
        d.tag = tag;
        d.old_path = std::string("/store/") + tag + "-old.xml";
        d.new_path = std::string("/store/") + tag + "-new.xml";
        // The filter that hides nothing, so the counters add changed attributes to the added and
        // removed rows.
        d.changes = trell::compare_documents(*a, *b, trell::AttributeFilter());
        diff.controllers.push_back(d);
    }
    // An attribute that is gone: `new_value` is left unset, and after the way through JSON it must
    // still be unset rather than an empty string.
    Change absent;
    absent.block = "QOR_ARRAY";
    absent.attribute = "gone";
    absent.old_value = "x";
    diff.controllers[1].changes.push_back(absent);
    // The documents above have no change of a block's state, so one is added by hand.
    Change state;
    state.kind = Change::Kind::State;
    state.block = "QOR_KIVFCA_SPARE_ENTRY";
    state.old_value = "complete";
    state.new_value = "cut short";
    diff.controllers[1].changes.push_back(state);
    trell::gather_array_wide(&diff);
    // Only the added port is the same in both. The counters end at 250 in one controller and at
    // 300 in the other, so their changes differ and stay where they are.
    ASSERT_EQ(diff.array_wide.size(), 1u);
    ASSERT_GE(diff.controllers[0].changes.size(), 4u);

    const auto json = trell::array_diff_json(diff);
    // Goes through text and not just the JSON object, so that escaping and parsing are part of the
    // test.
    const auto text = json.dump(2);
    trell::ArrayDiff back;
    std::string error;
    ASSERT_TRUE(trell::array_diff_from_json(nlohmann::ordered_json::parse(text), &back, &error))
        << error;
    EXPECT_EQ(back.target, diff.target);
    EXPECT_EQ(back.agent, diff.agent);
    EXPECT_EQ(back.array_wide, diff.array_wide);
    // The sizes must agree before the loop reads both lists by position.
    ASSERT_EQ(back.controllers.size(), diff.controllers.size());
    for (std::size_t i = 0; i < diff.controllers.size(); ++i) {
        EXPECT_EQ(back.controllers[i].tag, diff.controllers[i].tag);
        EXPECT_EQ(back.controllers[i].old_path, diff.controllers[i].old_path);
        EXPECT_EQ(back.controllers[i].new_path, diff.controllers[i].new_path);
        EXPECT_EQ(back.controllers[i].changes, diff.controllers[i].changes) << i;
    }
    // Writing the result again gives the same text, which also catches a field that the
    // comparisons above leave out. The ordered JSON type keeps the fields in the order they were
    // written.
    EXPECT_EQ(trell::array_diff_json(back).dump(2), text);
    EXPECT_EQ(trell::array_diff_text(back, true), trell::array_diff_text(diff, true));
}

TEST(ArrayChanges, WhatIsNotTheJsonFormIsRefusedByField) {
    // Each pair is an input and the exact error for it. The inputs are valid JSON of the wrong
    // form, since parse() itself throws on bad syntax. In the last one "changes" is missing, which
    // gives the message for a wrong type.
    const char* const cases[][2] = {
        {R"([])", "an array's changes must be an object"},
        {R"({"target": 1, "agent": "", "array_wide": [], "controllers": []})",
         "\"target\" must be a string"},
        {R"({"target": "t", "agent": "", "array_wide": {}, "controllers": []})",
         "\"array_wide\" and \"controllers\" must be arrays"},
        {R"({"target": "t", "agent": "", "array_wide": [{"change": "moved", "block": "B"}],
             "controllers": []})",
         "\"change\" must be changed, state, added or removed, not moved"},
        {R"({"target": "t", "agent": "", "array_wide": [{"change": "added", "block": "B",
             "key": "k", "attributes": {"a": 1}}], "controllers": []})",
         "attribute a must be a string"},
        {R"({"target": "t", "agent": "", "array_wide": [{"change": "state", "block": "B",
             "old": null, "new": "failed"}], "controllers": []})",
         "\"old\" must be a string"},
        {R"({"target": "t", "agent": "", "array_wide": [],
             "controllers": [{"tag": "Q", "old": "o", "new": "n"}]})",
         "\"changes\" must be an array"},
    };
    for (const auto& c : cases) {
        trell::ArrayDiff diff;
        std::string error;
        EXPECT_FALSE(
            trell::array_diff_from_json(nlohmann::ordered_json::parse(c[0]), &diff, &error))
            << c[0];
        EXPECT_EQ(error, c[1]) << c[0];
    }
}

}  // namespace

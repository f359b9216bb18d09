// Configuration requests end to end through the doubles: parameters,
// controller discovery, the controller runs and their documents.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "array/qor_int.h"
#include "host/collect_file.h"
#include "host/snmp_session.h"
#include "mib/index_writer.h"
#include "module/vorlan.h"
#include "tests/fakes/fakes.h"
#include "tests/test_support.h"
#include "tests/walk_fixture.h"

using testing_support::put_end_marker;
using testing_support::put_row;
using testing_support::put_status;
using testing_support::table_named;

namespace {

const MibTableSpec& cntlr() {
    return controllerTableSpec;
}

// A controller row: model `model` in box `box`, slot `slot`.
void put_controller(int box, int slot, int model) {
    // The row goes in first and the model is set over it, so the given model is the value left in
    // column 3. Box 2, slot 1 gives the row suffix ".2.1".
    put_row(cntlr(), "." + std::to_string(box) + "." + std::to_string(slot), 100);
    fakes::set(".1.3.6.1.4.1.232.16.2.2.1.1.3." + std::to_string(box) + "." + std::to_string(slot),
               fakes::integer(model));
}

// Runs Configuration over copies of `params`; returns the result.
bool configure(const std::vector<std::string>& params, std::vector<std::string>* after = nullptr) {
    // Configuration cuts its parameters up in place, so it gets writable, nul-terminated copies.
    // texts owns the characters and has to outlive the call, because pointers only refers to them.
    std::vector<std::vector<char>> texts;
    for (const auto& p : params) {
        texts.emplace_back(p.begin(), p.end());
        texts.back().push_back('\0');
    }
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // failed Init is recorded and the run goes on.
    EXPECT_TRUE(Init());
    const bool ok = Configuration(pointers.data(), static_cast<int>(pointers.size()));
    Fini();
    if (after != nullptr) {
        after->clear();
        // Built by length, less the final nul, so that nuls written inside the text by the split
        // survive in the copy.
        for (auto& t : texts) after->push_back(std::string(t.data(), t.size() - 1));
    }
    return ok;
}

// The log lines of the request itself, from its first parameter line on.
std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (const auto& l : fakes::log_lines()) {
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        // Lines from Init, Fini and the SNMP side that start differently drop out, and the order
        // of the rest is kept.
        if (l.text.rfind("QORGlobal::configuration", 0) == 0) out.push_back(l.text);
    }
    return out;
}

class ConfigurationTest : public ::testing::Test {
  protected:
    // Runs once per test, not once per case. The tests that loop over cases therefore call
    // fakes::reset() again at the top of the loop.
    void SetUp() override { fakes::reset(); }
};

// Each case ends in false because the fake agent is given no rows. What differs is how far the
// request gets: a session is opened only when both an address and a community come out non-empty.
TEST_F(ConfigurationTest, ParametersAreParsedAndMasked) {
    const std::string p = "QORGlobal::configuration processing parameter ";
    // Closes the log of the cases that stop for want of an address or community. Where both are
    // present, the failed discovery ends the request without this line, so those cases do not list
    // it.
    const std::string touched0 = "QORGlobal::configuration() touchedfile=0\n";
    const struct {
        const char* label;
        std::vector<std::string> params;
        // The parameter line masks everything after the first =, while the community line masks
        // the parsed value, one star per character. For "read_community=ab=cd" that is five stars,
        // then two.
        std::vector<std::string> lines;  // the request's log lines
        std::string agent, community;    // of the open call; "" for none
    } cases[] = {
        {"no parameters", {}, {touched0}, "", ""},
        {"only an address",
         {"address=10.0.0.5"},
         {p + "address=10.0.0.5\n", "QORGlobal::configuration processing agent 10.0.0.5\n",
          touched0},
         "",
         ""},
        {"two communities, the later wins",
         {"read_community=first", "read_community=second", "address=10.0.0.5"},
         {p + "read_community=*****\n", "QORGlobal::configuration processing community *****\n",
          p + "read_community=******\n", "QORGlobal::configuration processing community ******\n",
          p + "address=10.0.0.5\n", "QORGlobal::configuration processing agent 10.0.0.5\n"},
         "10.0.0.5",
         "second"},
        {"case matters, prefixes count",
         {"Address=10.0.0.9", "address_2=10.0.0.5", "read_community=c"},
         {p + "Address=********\n",
          "QORGlobal::configuration ignoring parameter Address=********\n",
          p + "address_2=10.0.0.5\n", "QORGlobal::configuration processing agent 10.0.0.5\n",
          p + "read_community=*\n", "QORGlobal::configuration processing community *\n"},
         "10.0.0.5",
         "c"},
        {"misspelt community names are masked after the first =",
         {"Read_community=s3cret", "community=s3cret=x", "read-community=s3cret", "bare",
          "address=10.0.0.5"},
         {p + "Read_community=******\n",
          "QORGlobal::configuration ignoring parameter Read_community=******\n",
          p + "community=********\n",
          "QORGlobal::configuration ignoring parameter community=********\n",
          p + "read-community=******\n",
          "QORGlobal::configuration ignoring parameter read-community=******\n", p + "bare\n",
          "QORGlobal::configuration ignoring parameter bare\n", p + "address=10.0.0.5\n",
          "QORGlobal::configuration processing agent 10.0.0.5\n", touched0},
         "",
         ""},
        {"a further = ends the value",
         {"address=10.0.0.5=x", "read_community=ab=cd"},
         {p + "address=10.0.0.5=x\n", "QORGlobal::configuration processing agent 10.0.0.5\n",
          p + "read_community=*****\n", "QORGlobal::configuration processing community **\n"},
         "10.0.0.5",
         "ab"},
        {"a run of = after the name is skipped",
         {"address==10.0.0.5", "read_community=c"},
         {p + "address==10.0.0.5\n", "QORGlobal::configuration processing agent 10.0.0.5\n",
          p + "read_community=*\n", "QORGlobal::configuration processing community *\n"},
         "10.0.0.5",
         "c"},
        {"a recognised parameter without value is empty",
         {"address", "read_community=="},
         {p + "address\n", "QORGlobal::configuration processing agent \n", p + "read_community=*\n",
          "QORGlobal::configuration processing community \n", touched0},
         "",
         ""},
    };
    for (const auto& c : cases) {
        fakes::reset();
        EXPECT_FALSE(configure(c.params)) << c.label;
        EXPECT_EQ(request_lines(), c.lines) << c.label;
        const auto opens = fakes::opens();
        if (c.agent.empty()) {
            EXPECT_TRUE(opens.empty()) << c.label;
            EXPECT_TRUE(fakes::requests().empty()) << c.label;
        } else {
            // ASSERT, since opens[0] is read next. One open is enough here: discovery finds
            // nothing, so no controller opens a second session.
            ASSERT_EQ(opens.size(), 1u) << c.label;
            EXPECT_EQ(opens[0].agent, c.agent) << c.label;
            EXPECT_EQ(opens[0].community, c.community) << c.label;
            // No parameter carries these two numbers, so they are the values Configuration itself
            // passes on.
            EXPECT_EQ(opens[0].attempts, 10) << c.label;
            EXPECT_EQ(opens[0].budget, 15000) << c.label;
        }
        for (const auto& param : c.params) {
            const auto eq = param.find('=');
            // Picks the correctly spelt community parameters that have something after the =. An
            // empty value would leave nothing to search for.
            if (param.rfind("read_community", 0) == 0 && eq + 1 < param.size()) {
                // Two characters are enough when searched together with the = before them: "ab=cd"
                // is looked for as "=ab". Without the = such short text could turn up in unrelated
                // log lines.
                const std::string secret = param.substr(eq + 1, 2);
                EXPECT_EQ(fakes::log_text().find("=" + secret), std::string::npos) << c.label;
            }
        }
        // The misspelt names do not begin with read_community, so the loop above passes them by.
        // This covers their value.
        EXPECT_EQ(fakes::log_text().find("s3cret"), std::string::npos) << c.label;
    }
}

// Shows what Configuration leaves in the caller's buffers. Recognised parameters have separators
// overwritten with nuls, while an unrecognised one keeps its text.
TEST_F(ConfigurationTest, ParametersAreSplitInPlace) {
    std::vector<std::string> after;
    configure({"address=10.0.0.5=x", "read_community==c", "other=1"}, &after);
    // Both = have become nuls, which makes 7 + 1 + 8 + 1 + 1 = 18 characters. The length is passed
    // because a plain C string would end at the first nul. The literal is in two pieces because
    // "\010" would be read as one octal escape.
    EXPECT_EQ(after[0], std::string("address\0"
                                    "10.0.0.5\0x",
                                    18));
    // Only the first = of the run is overwritten. The second is stepped over and stays in front of
    // the value: 14 + 1 + 1 + 1 = 17 characters.
    EXPECT_EQ(after[1], std::string("read_community\0=c", 17));
    EXPECT_EQ(after[2], "other=1");
}

struct Discovery {
    std::vector<ControllerEntry> controllers;
    std::string document;
};

// Calls get_controllers directly, without Init or Configuration. The document has no tag and is
// discarded, as in a full request, and its text is then read from the fake store, which still
// holds it.
Discovery discover() {
    QORInt array("10.0.0.5", "c", 15000, 10);
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "10.0.0.5", nullptr, 0);
    auto list = array.get_controllers(&doc);
    doc.discardCollect();
    return Discovery{list, fakes::documents().back()->text};
}

// A box yields one controller, taken from its first row whose model is 3 or 9. With models 2 then
// 9 in box 1 the result is 9, and with 9 then 3 in box 2 it is also 9. Rows that yield no
// controller are still written as entries.
TEST_F(ConfigurationTest, DiscoveryListsOneControllerPerBox) {
    using Rows = std::vector<std::array<int, 3>>;  // box, slot, model
    using Found = std::vector<std::pair<int, std::string>>;
    const struct {
        const char* label;
        Rows rows;
        Found found;
        int entries;  // ENTRY lines in the discovery document
    } cases[] = {
        {"two controllers in one box", {{1, 1, 3}, {1, 2, 3}}, {{3, "1"}}, 2},
        {"first row of another model", {{1, 1, 2}, {1, 2, 9}}, {{9, "1"}}, 2},
        {"no model 3 or 9", {{1, 1, 2}, {2, 1, 4}}, {}, 2},
        {"box 10 after box 9", {{9, 1, 3}, {10, 1, 9}}, {{3, "9"}, {9, "10"}}, 2},
        {"boxes 1 and 2", {{1, 1, 3}, {2, 1, 9}, {2, 2, 3}}, {{3, "1"}, {9, "2"}}, 3},
    };
    for (const auto& c : cases) {
        fakes::reset();
        put_status(2);
        for (const auto& r : c.rows) put_controller(r[0], r[1], r[2]);
        put_end_marker();
        const Discovery d = discover();
        Found found;
        for (const auto& e : d.controllers) found.emplace_back(e.model, e.boxIndex);
        EXPECT_EQ(found, c.found) << c.label;
        int entries = 0;
        // Restarting at p + 1 finds the following entry without counting the same one twice.
        for (auto p = d.document.find("<ENTRY"); p != std::string::npos;
             p = d.document.find("<ENTRY", p + 1)) {
            ++entries;
        }
        EXPECT_EQ(entries, c.entries) << c.label << "\n" << d.document;
        // Well-formed XML needs a single root element. The wrapper supplies one, however many
        // elements stand side by side in the discovery text.
        EXPECT_TRUE(testing_support::well_formed_xml("<d>" + d.document + "</d>")) << c.label;
    }
}

TEST_F(ConfigurationTest, DiscoveryLogsEverySpecAndNoGetVarLine) {
    put_status(2);
    put_controller(1, 1, 3);
    put_end_marker();
    discover();
    int listname = 0;
    for (const auto& l : fakes::log_lines()) {
        if (l.text.rfind("> LISTNAME  ", 0) == 0) {
            EXPECT_EQ(l.level, 3000u);
            ++listname;
        }
        EXPECT_NE(l.text, "> Before do get_var \n");
    }
    // An exact count, so that a spec left out and a spec logged twice both show up.
    EXPECT_EQ(listname, 14);
    EXPECT_NE(fakes::log_text().find("> LISTNAME  kivFcaCntlrModel:3 \n"), std::string::npos);
    EXPECT_NE(
        fakes::log_text().find("> QORInt::_qor_controller_walker table QOR_KIVFCA_CNTLR_ENTRY\n"),
        std::string::npos);
}

// Of three rows only box 2 yields a controller. Box 1 gets an answer without bindings, and box 3
// has a model of the wrong type. Neither of them ends the walk.
TEST_F(ConfigurationTest, DiscoverySkipsRowsWithoutAnIntegerModel) {
    put_status(2);
    put_controller(1, 1, 3);
    put_controller(2, 1, 9);
    put_controller(3, 1, 3);
    // The text "3" looks like an accepted model, but it is an octet string. The type decides, not
    // the characters.
    fakes::set(".1.3.6.1.4.1.232.16.2.2.1.1.3.3.1", fakes::octets("3"));
    put_end_marker();
    // Request 3 is the GET of the first row: answered without bindings.
    fakes::agent().empty_answer = {3};
    const Discovery d = discover();
    // ASSERT, because the element is read on the following lines.
    ASSERT_EQ(d.controllers.size(), 1u);
    EXPECT_EQ(d.controllers[0].model, 9);
    EXPECT_EQ(d.controllers[0].boxIndex, "2");
    // The row without bindings still gets an entry, holding its two index values and no other
    // column.
    EXPECT_NE(d.document.find("<ENTRY  kivFcaCntlrBoxIndex=\"1\"  kivFcaCntlrBoxIoSlot=\"1\"  />"),
              std::string::npos);
}

// Four rows against a limit of 3. The table walk is called directly so that the test can choose
// the limit, and it runs without a document.
TEST_F(ConfigurationTest, DiscoveryStopsAtTheRowLimit) {
    put_status(2);
    for (int box = 1; box <= 4; ++box) put_controller(box, 1, 3);
    put_end_marker();
    QORInt array("a", "c", 15000, 10);
    SNMPInt session;
    // open takes 10 before 15000, the reverse of the QORInt constructor above. Both are plain
    // numbers, so the compiler would not catch a swap.
    ASSERT_TRUE(session.open("a", "c", 10, 15000));
    const MibTableSpec& t = controllerTableSpec;
    // The 3 after the MIB name is the row limit. The other table arguments come straight from the
    // controller spec.
    const auto list = array.getControllerTableWithHoles(
        nullptr, &session, t.columns, t.columnCount, t.entryOid, t.xmlName, t.mibName, 3,
        t.indexColumnCount, t.indexColumns, t.formatHints, t.indexWriter);
    EXPECT_EQ(list.size(), 3u);
    // Two requests for each row, a GETNEXT and a GET, make 3 * 2 = 6. One more would mean that the
    // walk went on looking after reaching its limit.
    EXPECT_EQ(fakes::requests().size(), 6u);
}

// Puts box 1's row into every catalogued table.
void put_every_table(int box) {
    for (int i = 0; i < tableCatalogueLength; ++i) {
        const MibTableSpec& t = tableCatalogue[i];
        std::string suffix = "." + std::to_string(box);
        // The box is the first index and each further index column gets a 1, so a table with three
        // index columns has the suffix ".1.1.1" for box 1.
        for (int k = 1; k < t.indexColumnCount; ++k) suffix += ".1";
        put_row(t, suffix, 1);
    }
}

// The full good run: one discarded discovery document, then one closed document for the
// controller, with every catalogued table in it.
TEST_F(ConfigurationTest, ControllerDocumentWithEveryTable) {
    put_status(2);
    put_every_table(1);
    // Placed after put_every_table so that model 3 is the last value written for this row. In the
    // other order the generic row could replace it.
    put_controller(1, 1, 3);
    put_end_marker();
    EXPECT_TRUE(configure({"address=10.0.0.5", "read_community=secret"}));
    const auto docs = fakes::documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]->state, fakes::Document::Discarded);
    EXPECT_TRUE(docs[0]->tag_null);
    const auto& d = *docs[1];
    EXPECT_EQ(d.state, fakes::Document::Closed);
    EXPECT_EQ(d.tag, "QOR1");
    EXPECT_EQ(d.kind, "QOR");
    EXPECT_EQ(d.address, "10.0.0.5");
    // Compared from position 0, so the header, the model line and the opening of the first table
    // must come in this order with nothing before them. Model 3 appears as qor40, and the six
    // stars match the length of "secret".
    EXPECT_EQ(d.text.rfind("<QOR_ARRAY host_ipaddress=\"10.0.0.5\" community=\"******\" >\n"
                           "\t<QOR_CNTLR_MODEL controller_model=\"qor40\" />\n"
                           "\t<QOR_KIVFCA_CNTLR_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n",
                           0),
              0u)
        << d.text;
    EXPECT_EQ(d.text.find("QOR_FAILED_BLOCKS"), std::string::npos);
    EXPECT_EQ(d.text.find("secret"), std::string::npos);
    for (int i = 0; i < tableCatalogueLength; ++i) {
        // The closing tag is looked for, so a table that was opened but not finished does not
        // pass.
        EXPECT_NE(d.text.find(std::string("\t</") + tableCatalogue[i].xmlName + ">\n"),
                  std::string::npos)
            << tableCatalogue[i].xmlName;
    }
    // "</QOR_ARRAY>" is 12 characters and the newline makes 13, so this tests the very end of the
    // text.
    EXPECT_EQ(d.text.substr(d.text.size() - 13), "</QOR_ARRAY>\n");
    EXPECT_TRUE(testing_support::well_formed_xml(d.text)) << d.text;
    EXPECT_EQ(request_lines().back(), "QORGlobal::configuration() touchedfile=1\n");
    // Discovery and the controller each opened a session of their own.
    EXPECT_EQ(fakes::opens().size(), 2u);
    EXPECT_EQ(fakes::counters().sessions_created, fakes::counters().sessions_deleted);
}

// An agent with no table rows still gives a complete document and a true result. Tables without
// data are reported in the failed-blocks line, not through the return value.
TEST_F(ConfigurationTest, ControllerRunWithNoTableNamesAllSixteen) {
    put_status(4);
    QORInt array("host&1", "c", 15000, 10);
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "host&1", "QOR1", 0);
    EXPECT_TRUE(array.configuration(&doc, 9, "1"));
    doc.closeCollect();
    std::string names;
    // The expected list follows catalogue order, with a colon after each name, including the last.
    for (int i = 0; i < tableCatalogueLength; ++i)
        names += std::string(tableCatalogue[i].xmlName) + ":";
    // The whole text is compared, so any additional line, such as one for incomplete blocks, would
    // fail the test. Model 9 appears as qor72i.
    EXPECT_EQ(fakes::documents().back()->text,
              "<QOR_ARRAY host_ipaddress=\"host&#38;1\" community=\"*\" >\n"
              "\t<QOR_CNTLR_MODEL controller_model=\"qor72i\" />\n"
              "<QOR_FAILED_BLOCKS blocks=\"" +
                  names +
                  "\" />\n"
                  "</QOR_ARRAY>\n");
    EXPECT_NE(fakes::log_text().find("Status: Failed "), std::string::npos);
}

TEST_F(ConfigurationTest, HeaderAddressIsEscapedAndOctetsXmlCannotCarryAreReplaced) {
    const struct {
        std::string address, in_header;
    } cases[] = {
        {"host\x01", "host?"},
        {"\x1b[1m", "?[1m"},
        {"a\xff\xfe", "a??"},
        {"h\xc3", "h?"},
        {"x\xef\xbf\xbe\xef\xbf\xbf", "x??????"},
        {"\xed\xa0\x80", "???"},
        {"caf\xc3\xa9&<\"'", "caf\xc3\xa9&#38;&#60;&#34;'"},
        {"udp6:[::1]:1161", "udp6:[::1]:1161"},
    };
    for (const auto& c : cases) {
        fakes::reset();
        put_status(2);
        QORInt array(c.address, "c", 15000, 10);
        // The document gets a plain "a" as its address, so the text checked in the header can come
        // only from the QORInt.
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "a", "QOR1", 0);
        EXPECT_TRUE(array.configuration(&doc, 9, "1")) << c.address;
        doc.closeCollect();
        const std::string& text = fakes::documents().back()->text;
        EXPECT_EQ(
            text.rfind("<QOR_ARRAY host_ipaddress=\"" + c.in_header + "\" community=\"*\" >\n", 0),
            0u)
            << c.address << "\n"
            << text;
        EXPECT_TRUE(testing_support::well_formed_xml(text)) << c.address << "\n" << text;
    }
}

// With the connection down, the run still returns true but writes neither the opening nor the
// closing QOR_ARRAY tag. The model line is what the document starts with.
TEST_F(ConfigurationTest, LostConnectionLeavesHeaderAndClosingOut) {
    put_status(2);
    fakes::agent().connected = false;
    QORInt array("a", "c", 15000, 10);
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "a", "QOR1", 0);
    // Model 5 is neither 3 nor 9, so the model attribute is written empty.
    EXPECT_TRUE(array.configuration(&doc, 5, "1"));
    doc.closeCollect();
    const std::string& text = fakes::documents().back()->text;
    EXPECT_EQ(text.rfind("\t<QOR_CNTLR_MODEL controller_model=\"\" />\n", 0), 0u) << text;
    // The bare name is searched for, which covers the opening and the closing tag at once.
    EXPECT_EQ(text.find("QOR_ARRAY"), std::string::npos);
}

// One failed controller makes the request fail, but does not stop the others: when the first
// cannot open its session, the second is still collected and closed.
TEST_F(ConfigurationTest, EveryControllerMustSucceed) {
    const struct {
        const char* label;
        std::set<int> fail_opens;  // 1: discovery, 2: QOR1, 3: QOR2
        fakes::Document::State first, second;
        bool result;
    } cases[] = {
        {"both succeed", {}, fakes::Document::Closed, fakes::Document::Closed, true},
        {"second fails", {3}, fakes::Document::Closed, fakes::Document::Discarded, false},
        {"first fails", {2}, fakes::Document::Discarded, fakes::Document::Closed, false},
    };
    for (const auto& c : cases) {
        fakes::reset();
        put_status(2);
        put_every_table(1);
        put_every_table(2);
        put_controller(1, 1, 3);
        put_controller(2, 1, 9);
        put_end_marker();
        // Set after the reset at the top of the loop, which would otherwise clear it.
        fakes::agent().fail_opens = c.fail_opens;
        EXPECT_EQ(configure({"address=10.0.0.5", "read_community=c"}), c.result) << c.label;
        const auto docs = fakes::documents();
        // The number of documents is the same in each case. A controller whose session does not
        // open still has its document created, and it is then discarded.
        ASSERT_EQ(docs.size(), 3u) << c.label;
        EXPECT_EQ(docs[1]->tag, "QOR1");
        EXPECT_EQ(docs[2]->tag, "QOR2");
        EXPECT_EQ(docs[1]->state, c.first) << c.label;
        EXPECT_EQ(docs[2]->state, c.second) << c.label;
        for (const auto& d : docs) {
            // Closing and discarding both count as an end, so this catches a document that is
            // ended twice or left open. Nothing may be printed after that point.
            EXPECT_EQ(d->ends, 1) << c.label;
            EXPECT_TRUE(d->deleted) << c.label;
            EXPECT_EQ(d->prints_after_end, 0) << c.label;
        }
        if (c.second == fakes::Document::Closed) {
            EXPECT_NE(docs[2]->text.find("controller_model=\"qor72i\""), std::string::npos);
            EXPECT_NE(docs[2]->text.find("kivFcaCntlrBoxIndex=\"2\""), std::string::npos);
            // The agent holds rows for both boxes, so the absence of box 1 shows that a
            // controller's document is limited to its own box.
            EXPECT_EQ(docs[2]->text.find("kivFcaCntlrBoxIndex=\"1\""), std::string::npos);
        }
        EXPECT_EQ(request_lines().back(), std::string("QORGlobal::configuration() touchedfile=") +
                                              (c.result ? "1" : "0") + "\n")
            << c.label;
    }
}

// Whether a document is stored and whether the request succeeds are separate questions. A document
// can be closed with part of its data while the request still returns false.
TEST_F(ConfigurationTest, LostDocumentsAndCutTablesAreNoSuccess) {
    // The GETNEXT that follows the first row of a table, by table.
    const std::string after_cntlr_row = ".1.3.6.1.4.1.232.16.2.2.1.1.3.1.1";
    const std::string slots = "QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY";
    const MibTableSpec& slot_table = table_named(slots);
    // Built from the spec, so it follows the table's own first column. The ending ".1.1" is the
    // row that put_every_table(1) writes: box 1, second index 1.
    const std::string after_slot_row =
        std::string(slot_table.entryOid) + "." + spec_number(slot_table.columns[0]) + ".1.1";
    const std::string incomplete_slots = "<QOR_INCOMPLETE_BLOCKS blocks=\"" + slots + ":\" />\n";
    const struct {
        const char* label;
        std::set<std::string> fail_close_tags;
        std::map<std::string, int> fail_next_oid_times;
        // Open as the second state is used as a mark that no second controller document is
        // expected. It is not compared with a real document.
        fakes::Document::State first, second;
        std::string first_incomplete;  // the line QOR1 carries, "" for none
        bool result;
    } cases[] = {
        {"clean", {}, {}, fakes::Document::Closed, fakes::Document::Closed, "", true},
        {"QOR2 not stored",
         {"QOR2"},
         {},
         fakes::Document::Closed,
         fakes::Document::Discarded,
         "",
         false},
        {"QOR1 not stored",
         {"QOR1"},
         {},
         fakes::Document::Discarded,
         fakes::Document::Closed,
         "",
         false},
        // The first controller's slot table loses its answer after one row:
        // QOR1 is still committed with the row it has, and marked.
        {"a table of QOR1 cut short",
         {},
         {{after_slot_row, 10}},
         fakes::Document::Closed,
         fakes::Document::Closed,
         incomplete_slots,
         false},
        // Discovery stops after the first controller row: QOR1 is found
        // and collected, QOR2 is never known, and that is no success.
        {"discovery cut short",
         {},
         {{after_cntlr_row, 1}},
         fakes::Document::Closed,
         fakes::Document::Open,
         "",
         false},
    };
    for (const auto& c : cases) {
        fakes::reset();
        put_status(2);
        put_every_table(1);
        put_every_table(2);
        put_controller(1, 1, 3);
        put_controller(2, 1, 9);
        put_end_marker();
        // The faults are set after the reset and before the request, and they apply to this case
        // alone.
        fakes::store().fail_close_tags = c.fail_close_tags;
        fakes::agent().fail_next_oid_times = c.fail_next_oid_times;
        EXPECT_EQ(configure({"address=10.0.0.5", "read_community=c"}), c.result) << c.label;
        const auto docs = fakes::documents();
        const bool two = c.second != fakes::Document::Open;
        ASSERT_EQ(docs.size(), two ? 3u : 2u) << c.label;
        EXPECT_EQ(docs[1]->state, c.first) << c.label;
        if (two) {
            EXPECT_EQ(docs[2]->state, c.second) << c.label;
        }
        const std::string& text = docs[1]->text;
        if (c.first_incomplete.empty()) {
            EXPECT_EQ(text.find("QOR_INCOMPLETE_BLOCKS"), std::string::npos) << c.label;
        } else {
            // Right after the failed-blocks line, before the closing tag.
            EXPECT_NE(text.find(c.first_incomplete + "</QOR_ARRAY>\n"), std::string::npos)
                << c.label << "\n"
                << text;
            EXPECT_TRUE(testing_support::well_formed_xml(text)) << c.label;
        }
        // The discarded discovery document says whether it was cut short.
        const bool discovery_cut = c.fail_next_oid_times.count(after_cntlr_row) != 0;
        EXPECT_EQ(docs[0]->state, fakes::Document::Discarded) << c.label;
        const std::string marker = "<QOR_INCOMPLETE_BLOCKS blocks=\"QOR_KIVFCA_CNTLR_ENTRY:\" />\n";
        const std::string& found = docs[0]->text;
        const bool ends_with_marker =
            found.size() >= marker.size() &&
            found.compare(found.size() - marker.size(), marker.size(), marker) == 0;
        // Compared as an equality, so it checks both directions: the marker must be there when
        // discovery was cut and must not be there otherwise.
        EXPECT_EQ(ends_with_marker, discovery_cut) << c.label << "\n" << found;
        // Holds for the documents whose close fails as well: a failed close is not followed by a
        // second attempt to end the document.
        for (const auto& d : docs) EXPECT_EQ(d->ends, 1) << c.label;
        EXPECT_EQ(request_lines().back(), std::string("QORGlobal::configuration() touchedfile=") +
                                              (c.result ? "1" : "0") + "\n")
            << c.label;
    }
}

// A null array with a positive count, or a null element, is refused before any parameter is
// processed. Not even the closing touchedfile line is logged, unlike for a count of zero.
TEST_F(ConfigurationTest, NullInputsFailWithoutReadingAnything) {
    char good[] = "address=10.0.0.5";
    // The valid element comes first on purpose. If parameters were handled one by one, it would be
    // logged and split before the null was found.
    char* with_null[] = {good, nullptr};
    const struct {
        const char* label;
        char** params;
        int count;
    } cases[] = {
        {"null array", nullptr, 2},
        {"null element", with_null, 2},
    };
    for (const auto& c : cases) {
        fakes::reset();
        ASSERT_TRUE(Init());
        EXPECT_FALSE(Configuration(c.params, c.count)) << c.label;
        EXPECT_FALSE(SnmpTrap(nullptr)) << c.label;
        Fini();
        const auto lines = fakes::log_lines();
        ASSERT_GE(lines.size(), 2u) << c.label;
        // The call line is logged first, as for every call; nothing else of
        // the request.
        bool call_line = false;
        for (const auto& l : lines)
            call_line = call_line || l.text == "> Configuration() - Call: Vorlan";
        EXPECT_TRUE(call_line) << c.label;
        EXPECT_TRUE(request_lines().empty()) << c.label;
        EXPECT_TRUE(fakes::opens().empty()) << c.label;
        // The = is still in place, so the element ahead of the null was not split.
        EXPECT_STREQ(good, "address=10.0.0.5") << c.label;
    }
}

// A negative count behaves like 0. The array is then not looked at, so a null one is accepted
// here, although it is refused with a count of 2.
TEST_F(ConfigurationTest, ACountOfZeroOrLessReadsNoParameterAndEndsAsUsual) {
    char address[] = "address=10.0.0.5";
    char community[] = "read_community=c";
    char* both[] = {address, community};
    const struct {
        const char* label;
        char** params;
        int count;
    } cases[] = {
        {"negative count, a whole array", both, -1},
        {"most negative count", both, std::numeric_limits<int>::min()},
        {"count 0, a whole array", both, 0},
        {"count 0, no array", nullptr, 0},
        {"negative count, no array", nullptr, -3},
    };
    for (const auto& c : cases) {
        fakes::reset();
        ASSERT_TRUE(Init());
        EXPECT_FALSE(Configuration(c.params, c.count)) << c.label;
        Fini();
        // No parameter line and no session: only the closing line.
        EXPECT_EQ(request_lines(),
                  std::vector<std::string>{"QORGlobal::configuration() touchedfile=0\n"})
            << c.label;
        EXPECT_TRUE(fakes::opens().empty()) << c.label;
        EXPECT_TRUE(fakes::documents().empty()) << c.label;
        // The same two buffers serve all cases, so a split in one case would also spoil the input
        // of the next.
        EXPECT_STREQ(address, "address=10.0.0.5") << c.label;
        EXPECT_STREQ(community, "read_community=c") << c.label;
    }
}

// Once address and community are there, a discovery that finds no controller ends the request
// early, whatever the cause, and the touchedfile line is not written.
TEST_F(ConfigurationTest, DiscoveryThatCannotStartEndsWithoutTouchedfile) {
    const struct {
        const char* label;
        bool open_fails;
        std::set<int> fail_requests;
        // With no session there are no requests. An unanswered first request ends discovery at 1.
        // Otherwise the first is answered and the second, the start of the table walk, finds no
        // row.
        std::size_t requests;
    } cases[] = {
        {"session does not open", true, {}, 0},
        {"agent does not answer", false, {1}, 1},
        {"no controller", false, {}, 2},
    };
    for (const auto& c : cases) {
        fakes::reset();
        put_status(2);
        put_end_marker();
        fakes::agent().open_fails = c.open_fails;
        fakes::agent().fail_requests = c.fail_requests;
        EXPECT_FALSE(configure({"address=10.0.0.5", "read_community=c"})) << c.label;
        const auto docs = fakes::documents();
        // The discovery document exists even when the session does not open, so it has to be
        // discarded on that path too.
        ASSERT_EQ(docs.size(), 1u) << c.label;
        EXPECT_EQ(docs[0]->state, fakes::Document::Discarded) << c.label;
        EXPECT_EQ(fakes::requests().size(), c.requests) << c.label;
        EXPECT_EQ(fakes::log_text().find("touchedfile"), std::string::npos) << c.label;
        // Sessions are released on the early exits as well, including the one whose open failed.
        EXPECT_EQ(fakes::counters().sessions_created, fakes::counters().sessions_deleted);
    }
}

}  // namespace

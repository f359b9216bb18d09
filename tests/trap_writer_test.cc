// The trap document and the trap log lines, through the recording doubles.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "module/qor_global.h"
#include "module/vorlan.h"
#include "tests/fakes/fakes.h"
#include "tests/test_support.h"

using testing_support::TrapBuilder;

namespace {

// Builds trap records in memory, passes them to SnmpTrap and compares the XML document and log
// lines that the recording doubles captured. The fixture resets the doubles and calls Init before
// each test and Fini after it, because SnmpTrap returns false and writes nothing before Init. The
// doubles keep their records in shared state, so tests that loop over several traps reset them in
// every pass; otherwise documents()[0] would still be the first trap's. The parameterised suite
// covers the lines written for bindings, and the looping tests cover the address, the community
// and unknown traps.
const char kLinkDown[] = ".1.3.6.1.6.3.1.1.5.3";

class TrapWriterTest : public ::testing::Test {
  protected:
    // The doubles are cleared before Init, so whatever Init logs is still on record when a test
    // starts. That is why run() notes the number of lines before its call.
    void SetUp() override {
        fakes::reset();
        ASSERT_TRUE(Init());
    }
    void TearDown() override { Fini(); }

    // Runs the trap and returns the log lines it wrote.
    std::vector<fakes::LogLine> run(TrapBuilder& trap, bool expect = true) {
        // Remembering the old size lets the function return just the lines of this call, even when
        // earlier ones are still held.
        const std::size_t before = fakes::log_lines().size();
        // This has to be an EXPECT: the ASSERT macros return without a value and so compile only
        // in functions returning void.
        EXPECT_EQ(SnmpTrap(trap.record()), expect);
        auto all = fakes::log_lines();
        return std::vector<fakes::LogLine>(all.begin() + static_cast<long>(before), all.end());
    }

    // Gives lower-case hex without a 0x prefix, the form in which the first log line shows the
    // record's address.
    static std::string hex_address(const void* p) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
        return buf;
    }
};

// The argument must lie between 0 and 4, since it indexes two arrays of four entries. The names
// and values are paired by position.
TrapBuilder link_down(int bindings) {
    TrapBuilder t;
    t.enterprise(kLinkDown)
        .agent_ip({192, 168, 1, 20})
        .community("public")
        .generic(2)
        .specific(0)
        .time_stamp(12345);
    const char* names[] = {".1.3.6.1.2.1.2.2.1.1.7", ".1.3.6.1.2.1.2.2.1.7.7",
                           ".1.3.6.1.2.1.2.2.1.8.7", ".1.3.6.1.4.1.9.9.289.1.1.2.1.7.7"};
    const int values[] = {7, 1, 2, 5};
    for (int i = 0; i < bindings; ++i) t.bind_int(names[i], values[i]);
    return t;
}

// The whole text is compared, so spaces, tabs and attribute order are part of the contract,
// including the two spaces after QOR_SW_TRAP and the space before each closing bracket. trapLen
// counts the bindings in the record, while trapExpectedParameters belongs to the trap's own entry;
// here both are 4.
TEST_F(TrapWriterTest, LinkDownWithFourBindingsWritesTheWholeDocument) {
    TrapBuilder trap = link_down(4);
    const auto log = run(trap);
    const auto docs = fakes::documents();
    // An ASSERT, because the next line dereferences the first document.
    ASSERT_EQ(docs.size(), 1u);
    const auto& d = *docs[0];
    EXPECT_EQ(
        d.text,
        "<QOR_SW ipaddress=\"192.168.1.20\" community=\"******\" wwn=\"unknown\" >\n"
        "\t<QOR_SW_TRAP  trapOid=\".1.3.6.1.6.3.1.1.5.3\" genericTrap=\"2\" specificTrap=\"0\" "
        "timeStamp=\"12345\" trapLen=\"4\" trapName=\"linkDown\" trapExpectedParameters=\"4\" "
        "mib=\"IF-MIB\" >\n"
        "\t\t<QOR_TRAP_DESCRIPTION>\n"
        "A communication link is about to enter the down state from some other state.\n"
        "\t\t</QOR_TRAP_DESCRIPTION>\n"
        "\t\t<TRAP_PARAMETER type=\"INTEGER\" ifIndex=\"7\" />\n"
        "\t\t<TRAP_PARAMETER type=\"INTEGER\" ifAdminStatus=\"1\" />\n"
        "\t\t<TRAP_PARAMETER type=\"INTEGER\" ifOperStatus=\"2\" />\n"
        "\t\t<TRAP_PARAMETER type=\"INTEGER\" fcIfOperStatusCause=\"5\" />\n"
        "\t</QOR_SW_TRAP>\n"
        "</QOR_SW>\n");
    EXPECT_EQ(d.kind, "cisco");
    EXPECT_EQ(d.version, "3.3.0.0");
    EXPECT_TRUE(d.flag);
    EXPECT_TRUE(d.note_null);
    EXPECT_EQ(d.address, "192.168.1.20");
    EXPECT_TRUE(d.tag_null);
    EXPECT_EQ(d.number, 0);
    // These three checks pin the document's life: it was closed, ended exactly once, and then
    // deleted.
    EXPECT_EQ(d.state, fakes::Document::Closed);
    EXPECT_EQ(d.ends, 1);
    EXPECT_TRUE(d.deleted);
    EXPECT_TRUE(testing_support::well_formed_xml(d.text));

    std::vector<std::string> texts;
    for (const auto& l : log) {
        EXPECT_EQ(l.level, 1000u) << l.text;
        EXPECT_EQ(l.facility, 2u) << l.text;
        texts.push_back(l.text);
    }
    // The lines are compared in order and in full. The community's length of 6 is logged openly,
    // but its text appears as six asterisks. The leading "> " is missing from the last two lines,
    // and that difference is checked too.
    const std::vector<std::string> expected = {
        "> QORGlobal::snmp_trap - Call - pdu is " + hex_address(trap.record()) + "\n",
        "> QORGlobal::snmp_trap - specificTrap is 0\n",
        "> QORGlobal::snmp_trap - snmp->trap.len = 4\n",
        "> QORGlobal::snmp_trap - AgentIP.length is 4\n",
        "> QORGlobal::snmp_trap - ip is 192.168.1.20\n",
        "> QORGlobal::snmp_trap - community.length is 6\n",
        "> QORGlobal::snmp_trap - community is ******\n",
        "QORGlobal::snmp_trap - trapOid is .1.3.6.1.6.3.1.1.5.3\n",
        "QORGlobal::snmp_trap - trapList .1.3.6.1.6.3.1.1.5.3\n",
    };
    EXPECT_EQ(texts, expected);
}

// Cases that differ in the bindings and entry: the parameter lines written
// between the description and the closing lines.
struct ParameterCase {
    // Serves both as the failure message and as the source of the test's name, so labels must
    // still differ once everything but letters and digits is dropped.
    const char* label;
    const char* enterprise;
    std::vector<std::pair<std::string, std::string>> bindings;  // oid, text value
    // A fragment searched for in the document, so a case may give just the leading attributes,
    // such as trapLen alone.
    std::string header_counts;                                  // trapLen and expected
    // Compared exactly with everything between the description and the closing tag; it is empty
    // when no parameter line is due.
    std::string parameter_lines;
};

class TrapParameterTest : public TrapWriterTest,
                          public ::testing::WithParamInterface<ParameterCase> {};

// Bindings take their attribute names by position and extra ones become "unknown".
// connUnitStatusChange adds a "special" line whose ifIndex is 42, the number ending the first
// binding's name; with no bindings or an empty first name that line is absent. A value holding
// octets that cannot stand in XML text is shown wholly as hex: "ok" followed by FF gives 6F:6B:FF.
TEST_P(TrapParameterTest, WritesTheParameterLines) {
    const ParameterCase& c = GetParam();
    TrapBuilder trap;
    trap.enterprise(c.enterprise).agent_ip({10, 0, 0, 1}).community("c");
    for (const auto& b : c.bindings) trap.bind_text(b.first, b.second);
    run(trap);
    const auto docs = fakes::documents();
    ASSERT_EQ(docs.size(), 1u) << c.label;
    const std::string& text = docs[0]->text;
    EXPECT_NE(text.find(c.header_counts), std::string::npos) << c.label << "\n" << text;
    // 26 is the length of the searched text: two tabs, 23 characters of closing tag and a newline.
    // The slice therefore starts at the first parameter line, and changing the tag means changing
    // this number.
    const auto start = text.find("\t\t</QOR_TRAP_DESCRIPTION>\n") + 26;
    const auto end = text.find("\t</QOR_SW_TRAP>\n");
    EXPECT_EQ(text.substr(start, end - start), c.parameter_lines) << c.label;
    EXPECT_TRUE(testing_support::well_formed_xml(text)) << c.label << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrapParameterTest,
    ::testing::Values(
        ParameterCase{"linkDown with two bindings",
                      kLinkDown,
                      {{".1.3.6.1.2.1.2.2.1.1.7", "7"}, {".1.3.6.1.2.1.2.2.1.7.7", "1"}},
                      "trapLen=\"2\" trapName=\"linkDown\" trapExpectedParameters=\"4\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifIndex=\"7\" />\n"
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifAdminStatus=\"1\" />\n"},
        ParameterCase{"coldStart has no names",
                      ".1.3.6.1.6.3.1.1.5.1",
                      {},
                      "trapLen=\"0\" trapName=\"coldStart\" trapExpectedParameters=\"0\"",
                      ""},
        ParameterCase{"extra bindings in the unknown form",
                      ".1.3.6.1.6.3.1.1.5.1",
                      {{".1.3.6.1.2.1.1.5.0", "host<1>"}},
                      "trapLen=\"1\" trapName=\"coldStart\" trapExpectedParameters=\"0\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" unknown=\"host&#60;1&#62;\" />\n"},
        ParameterCase{
            "connUnitStatusChange with its special line",
            ".1.3.6.1.3.94",
            {{".1.3.6.1.3.94.1.6.1.6.42", "3"},
             {".1.3.6.1.3.94.1.6.1.5.42", "2"},
             {".1.3.6.1.2.1.1.5.0", "x"}},
            "trapLen=\"3\" trapName=\"connUnitStatusChange\" trapExpectedParameters=\"2\"",
            "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" connUnitStatus=\"3\" />\n"
            "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" connUnitState=\"2\" />\n"
            "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" unknown=\"x\" />\n"
            "\t\t<TRAP_PARAMETER type=\"special\" ifIndex=\"42\" />\n"},
        ParameterCase{"connUnitStatusChange without bindings",
                      ".1.3.6.1.3.94",
                      {},
                      "trapLen=\"0\" trapName=\"connUnitStatusChange\"",
                      ""},
        ParameterCase{"connUnitStatusChange whose first name is empty",
                      ".1.3.6.1.3.94",
                      {{"", "3"}},
                      "trapLen=\"1\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" connUnitStatus=\"3\" />\n"},
        ParameterCase{"escaping without double replacement",
                      kLinkDown,
                      {{".1.3.6.1.2.1.2.2.1.1.7", "a&b<c>\"d\"&#38;'"}},
                      "trapLen=\"1\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" "
                      "ifIndex=\"a&#38;b&#60;c&#62;&#34;d&#34;&#38;#38;'\" />\n"},
        ParameterCase{"U+FFFE and U+FFFF values are shown as hex",
                      kLinkDown,
                      {{".1.3.6.1.2.1.2.2.1.1.7", "A\xef\xbf\xbe"},
                       {".1.3.6.1.2.1.2.2.1.7.7", "\xef\xbf\xbf"}},
                      "trapLen=\"2\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifIndex=\"41:EF:BF:BE\" />\n"
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifAdminStatus=\"EF:BF:BF\" />\n"},
        ParameterCase{"U+FFFD and the last plane stay text",
                      kLinkDown,
                      {{".1.3.6.1.2.1.2.2.1.1.7", "x\xef\xbf\xbd"},
                       {".1.3.6.1.2.1.2.2.1.7.7", "\xf4\x8f\xbf\xbf\xee\x80\x80"}},
                      "trapLen=\"2\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifIndex=\"x\xef\xbf\xbd\" />\n"
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" "
                      "ifAdminStatus=\"\xf4\x8f\xbf\xbf\xee\x80\x80\" />\n"},
        ParameterCase{"a surrogate, a stray octet and a control are shown as hex",
                      kLinkDown,
                      {{".1.3.6.1.2.1.2.2.1.1.7", "\xed\xa0\x80"},
                       {".1.3.6.1.2.1.2.2.1.7.7", "ok\xff"},
                       {".1.3.6.1.2.1.2.2.1.8.7", "a\x01"}},
                      "trapLen=\"3\"",
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifIndex=\"ED:A0:80\" />\n"
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifAdminStatus=\"6F:6B:FF\" />\n"
                      "\t\t<TRAP_PARAMETER type=\"OCTET STRING\" ifOperStatus=\"61:01\" />\n"}),
    [](const ::testing::TestParamInfo<ParameterCase>& param_info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so other
        // characters are dropped: "coldStart has no names" becomes "coldStarthasnonames".
        std::string name;
        for (const char* p = param_info.param.label; *p != '\0'; ++p) {
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        }
        return name;
    });

struct AddressCase {
    // Raw address octets; the number of octets matters as much as their values.
    std::vector<uint8_t> agent, source;
    std::string expected;
};

// An address is used when it has four octets. A 16-octet agent address gives way to the 4-octet
// source, and when neither has four, as with 3 and 16, the text is "unknown".
TEST_F(TrapWriterTest, AddressComesFromAgentThenSourceThenUnknown) {
    const AddressCase cases[] = {
        {{192, 168, 1, 20}, {10, 0, 0, 9}, "192.168.1.20"},
        {std::vector<uint8_t>(16, 0xfe), {10, 0, 0, 9}, "10.0.0.9"},
        {{}, {127, 0, 0, 1}, "127.0.0.1"},
        {{}, {}, "unknown"},
        {{1, 2, 3}, std::vector<uint8_t>(16, 1), "unknown"},
    };
    for (const auto& c : cases) {
        fakes::reset();
        TrapBuilder trap;
        trap.enterprise(kLinkDown).agent_ip(c.agent).source_ip(c.source).community("x");
        run(trap);
        const auto docs = fakes::documents();
        ASSERT_EQ(docs.size(), 1u) << c.expected;
        EXPECT_EQ(docs[0]->address, c.expected);
        // rfind with position 0 can match only at the start, so this tests that the document
        // begins with the address attribute.
        EXPECT_EQ(docs[0]->text.rfind("<QOR_SW ipaddress=\"" + c.expected + "\"", 0), 0u)
            << docs[0]->text;
        EXPECT_NE(fakes::log_text().find("ip is " + c.expected + "\n"), std::string::npos);
    }
}

struct CommunityCase {
    // A std::string rather than a C string, so that a case can hold a zero octet in the middle.
    std::string octets;
    std::string in_document;  // line 1's community attribute
    std::string in_log;       // L7's text
};

// The mask has one asterisk for each character kept. Forty characters are cut to 31, and "ab",
// zero, "cd" stops at the zero and gives two. An empty community reads "unknown" in the document,
// while the log masks that word too and shows seven asterisks.
TEST_F(TrapWriterTest, CommunityIsCutAndNeverShown) {
    const CommunityCase cases[] = {
        {"public", "******", "******"},
        {std::string(40, 'k'), std::string(31, '*'), std::string(31, '*')},
        {"", "unknown", "*******"},
        {std::string("ab\0cd", 5), "**", "**"},
        {"s&<\"", "****", "****"},
    };
    for (const auto& c : cases) {
        fakes::reset();
        TrapBuilder trap;
        trap.enterprise(kLinkDown).agent_ip({1, 2, 3, 4}).community(c.octets);
        const auto log = run(trap);
        const auto docs = fakes::documents();
        ASSERT_EQ(docs.size(), 1u);
        // Including the closing quote and the next attribute fixes the mask's length; a search for
        // the asterisks alone would also accept a longer mask.
        EXPECT_NE(docs[0]->text.find("community=\"" + c.in_document + "\" wwn"), std::string::npos)
            << c.octets << "\n"
            << docs[0]->text;
        EXPECT_NE(fakes::log_text().find("community is " + c.in_log + "\n"), std::string::npos)
            << c.octets;
        if (!c.octets.empty() && c.octets[0] != '*') {
            // The part before a zero octet is what could leak as text. Without a zero, find
            // returns npos and substr keeps the whole string.
            const std::string secret = c.octets.substr(0, c.octets.find('\0'));
            // The first line names the record's address in hex, which may
            // hold the secret's letters by chance ("ab"): that line is
            // checked whole, every other line for the secret.
            ASSERT_FALSE(log.empty()) << secret;
            EXPECT_EQ(log[0].text,
                      "> QORGlobal::snmp_trap - Call - pdu is " + hex_address(trap.record()) + "\n")
                << secret;
            for (std::size_t i = 1; i < log.size(); ++i) {
                // Two letters are enough to catch a partial leak as well, for example "pu" from
                // "public".
                EXPECT_EQ(log[i].text.find(secret.substr(0, 2)), std::string::npos)
                    << secret << " in " << log[i].text;
            }
            // The opening quote limits the search to the start of attribute values. The
            // description contains "about", so a plain search for "ab" would fail on a correct
            // document.
            EXPECT_EQ(docs[0]->text.find("\"" + secret.substr(0, 2)), std::string::npos) << secret;
        }
    }
}

// The first identifier extends the known .1.3.6.1.3.94 by one number and the second is a shorter
// prefix of it, so a match must cover the whole identifier. Having no entry for a trap is no
// error: the call still returns true.
TEST_F(TrapWriterTest, UnknownTrapWritesNoDocumentAndReturnsTrue) {
    for (const char* id : {".1.3.6.1.3.94.1", ".1.3.6.1.3", ".1.3.6.1.4.1.99999.0.1"}) {
        fakes::reset();
        TrapBuilder trap;
        trap.enterprise(id).community("c");
        const auto log = run(trap, true);
        EXPECT_TRUE(fakes::documents().empty()) << id;
        ASSERT_FALSE(log.empty());
        // The log ends at the trapOid line; the trapList line that follows it for a known trap
        // must not appear.
        EXPECT_EQ(log.back().text, std::string("QORGlobal::snmp_trap - trapOid is ") + id + "\n");
    }
}

// No enterprise is set, so there is no identifier to turn into text. The seven lines before that
// step are still written, and the eighth reports the failure where a good trap would log its
// trapOid.
TEST_F(TrapWriterTest, EmptyEnterpriseLogsL1ToL8AndReturnsFalse) {
    TrapBuilder trap;
    trap.community("c").bind_int(".1.3.6.1.2.1.1.3.0", 5);
    const auto log = run(trap, false);
    ASSERT_EQ(log.size(), 8u);
    // The leading space is part of the expected text.
    EXPECT_EQ(log[7].text, " QORGlobal::snmp_trap - SnmpMgrOidToStr() failed\n");
    EXPECT_TRUE(fakes::documents().empty());
}

// Uses plain TEST, so the fixture's Init does not run. When other tests ran earlier in the same
// process, it relies on their Fini having returned the module to its uninitialised state.
TEST(TrapExportTest, SnmpTrapBeforeInitIsFalseAndSilent) {
    fakes::reset();
    TrapBuilder trap;
    trap.enterprise(kLinkDown);
    EXPECT_FALSE(SnmpTrap(trap.record()));
    EXPECT_TRUE(fakes::log_lines().empty());
    EXPECT_TRUE(fakes::documents().empty());
}

}  // namespace

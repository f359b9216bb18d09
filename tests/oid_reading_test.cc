// The OID text of a binding as SNMPInt::add_oid reads it: dotted decimal,
// a leading dot optional, each sub-identifier below 2^32, 2 to 128 of them;
// what strtoull takes in a number (a sign, leading spaces, zeros) too.
// Each text at a binding's place reads as it would alone, whatever the
// text before it there shared with it: the names the agent is asked for
// say so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/snmp_session.h"
#include "tests/agent_process.h"

namespace {

using testing_support::AgentProcess;

std::string ids(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "." + std::to_string(i + 1);
    return text;
}

TEST(OidReading, TheTextsAddOidTakesAndRefuses) {
    const struct {
        std::string text;
        bool taken;
    } cases[] = {
        {".1.3.6.1.4.1.232.16.2.5.1.1.3.1", true},
        {"1.3.6", true},
        {".1.3.", true},  // a dot at the end ends the text
        {".1.3.4294967295", true},
        {".1.3.4294967296", false},
        {".1.3.18446744073709551617", false},
        {".1.3.000000000000000000042", true},
        {".1.3.+5", true},
        {".1.3. 5", true},
        {".1.3.-1", false},
        {".1.3.x", false},
        {".1.3.5x", false},
        {"1..3", false},
        {".1", false},
        {"", false},
        {".", false},
        {ids(128), true},
        {ids(129), false},
    };
    for (const auto& c : cases) {
        SNMPInt session;
        ASSERT_TRUE(session.init_vbnds(1));
        EXPECT_EQ(session.add_oid(0, c.text.c_str()), c.taken) << "'" << c.text << "'";
        // The same on a binding that holds an OID already.
        ASSERT_TRUE(session.add_oid(0, ".1.3.6"));
        EXPECT_EQ(session.add_oid(0, c.text.c_str()), c.taken) << "'" << c.text << "' again";
    }
}

TEST(OidReading, EachTextReadsAsAloneAfterTheTextBeforeItAtItsPlace) {
    AgentProcess sim({"snmpsim", TRELL_RECORDINGS_DIR, "demo"});
    ASSERT_FALSE(sim.peer().empty()) << "agent simulator did not start";
    // In order, at place 0 of a two-binding GET (place 1 keeps its text):
    // the text, and the name it asks for (empty: refused).
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {".1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.1.0"},
        {".1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.0"},    // differs inside
        {".1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.0"},    // the same again
        {".1.3.6.1.2.1.1.5", "1.3.6.1.2.1.1.5"},        // shorter
        {".1.3.6.1.2.1.1.55.0", "1.3.6.1.2.1.1.55.0"},  // a number grows
        {".1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.0"},    // and shrinks
        {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.0"},     // no leading dot
        {"1.33.6.1.2.1.1.5.0", "1.33.6.1.2.1.1.5.0"},   // an early number grows
        {".1.3.6.1.2.1.1.3.0.", "1.3.6.1.2.1.1.3.0"},   // a dot at the end
        {".1.3.6.1.2.1.1.3.0.7", "1.3.6.1.2.1.1.3.0.7"},
        {".1.3.6.1.2.1.1.+4.0", "1.3.6.1.2.1.1.4.0"},  // the general reading
        {".1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.4.0"},
        {".1.3.6.1.2.1.1.4294967296", ""},
        {".1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.4.0"},  // after a refusal
        {".1.3.6.1.2.1.1.4x", ""},
        {".1.3.6.1.2.1.1.6.0", "1.3.6.1.2.1.1.6.0"},
    };
    SNMPInt session;
    ASSERT_TRUE(session.open(sim.peer().c_str(), "demo", 3, 9000)) << sim.peer();
    std::string last = "1.3.6.1.2.1.1.1.0";
    for (const auto& c : cases) {
        ASSERT_TRUE(session.init_vbnds(2));
        ASSERT_TRUE(session.add_oid(1, ".1.3.6.1.2.1.1.5.0"));
        const bool taken = session.add_oid(0, c.text);
        EXPECT_EQ(taken, *c.name != '\0') << "'" << c.text << "' after '" << last << "'";
        if (!taken) continue;
        last = c.text;
        ASSERT_TRUE(session.get_oids()) << c.text;
        for (int i = 0; i < 2; ++i) {
            const SnmpVarBind* b = session.get_var(i);
            ASSERT_NE(b, nullptr) << c.text;
            char* name = formatObjectId(b->name.ids, b->name.idLength);
            EXPECT_EQ(std::string(name), i == 0 ? c.name : "1.3.6.1.2.1.1.5.0")
                << "'" << c.text << "' at place " << i;
            std::free(name);
        }
    }
}

}  // namespace

namespace {

// The dotted text of sub-identifiers, as the module reads an answer's name:
// every width of decimal, the largest, an empty name.
TEST(OidText, SubIdentifiersAsDottedDecimal) {
    const struct {
        std::vector<uint32_t> ids;
        const char* want;
    } cases[] = {
        {{}, ""},
        {{0}, "0"},
        {{1, 3, 6, 1, 4, 1, 232, 16, 2, 5, 1, 1, 3, 0, 7}, "1.3.6.1.4.1.232.16.2.5.1.1.3.0.7"},
        {{9, 10, 99, 100, 999999999, 1000000000}, "9.10.99.100.999999999.1000000000"},
        {{4294967295u, 4294967295u}, "4294967295.4294967295"},
    };
    for (const auto& c : cases) {
        char* text = formatObjectId(c.ids.data(), static_cast<uint32_t>(c.ids.size()));
        ASSERT_NE(text, nullptr) << c.want;
        EXPECT_STREQ(text, c.want);
        std::free(text);
    }
    EXPECT_EQ(formatObjectId(nullptr, 2), nullptr) << "no ids for a length";
}

}  // namespace

// The OID text of a binding as SNMPInt::add_oid reads it: dotted decimal,
// a leading dot optional, each sub-identifier below 2^32, 2 to 128 of them;
// what strtoull takes in a number (a sign, leading spaces, zeros) too.
#include <gtest/gtest.h>

#include <string>

#include "host/snmp_session.h"

namespace {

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

}  // namespace

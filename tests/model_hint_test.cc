// The controller model formatter and its registration.
#include "mib/model_hint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/snmp_session.h"
#include "tests/fakes/fakes.h"

namespace {

// Feeds integer codes to the model formatter, comparing the text and the one log line each call
// leaves, then registers the formatter on a session and checks the hint count of the request sent.
// The fakes hold the log and requests as shared state, so they are reset before each use. This
// helper copies the formatter's text and releases it with free.
std::string format(int32_t code) {
    SnmpVarBind b;
    std::memset(&b, 0, sizeof b);
    b.value.asnType = ASNTYPE_INTEGER32;
    b.value.asnValue.number = code;
    char* text = controllerModelMemberListFormatter(&b);
    if (text == nullptr) return "<null>";
    std::string out = text;
    std::free(text);
    return out;
}

TEST(ModelFormatter, NamesCodesOneToNine) {
    const struct {
        int32_t code;
        std::string text;
    } cases[] = {
        {1, "Model: Other"},     {2, "Model: quillbox"}, {3, "Model: qor40"},
        {4, "Model: tallowBay"}, {5, "Model: pemb5"},    {6, "Model: pemv9"},
        {7, "Model: qor66b"},    {8, "Model: qor8"},     {9, "Model: qor72i"},
        {0, "Model:"},           {10, "Model:"},         {-3, "Model:"},
        {2147483647, "Model:"},
    };
    for (const auto& c : cases) {
        fakes::reset();
        EXPECT_EQ(format(c.code), c.text) << c.code;
        const auto log = fakes::log_lines();
        // Asserted rather than expected, since log[0] is read next.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, 1000u);
        EXPECT_EQ(log[0].text, "QORInt:: controllerModelMemberListFormatter IS COMING \n");
    }
    // "Model: " is 7 characters and "tallowBay" 9, so no padding or line end follows.
    EXPECT_EQ(format(4).size(), 16u);
}

TEST(ModelHints, RegistersTheFormatterOnBindingZero) {
    fakes::reset();
    fakes::set(".1.3.6.1.4.1.232.16.2.2.1.1.3.1.1", fakes::integer(9));
    SNMPInt session;
    ASSERT_TRUE(session.open("agent", "c", 10, 15000));
    session.init_vbnds(2);
    session.add_oid("kivFcaCntlrModel", 0, ".1.3.6.1.4.1.232.16.2.2.1.1.3.1.1");
    session.add_oid("other", 1, ".1.3.6.1.4.1.232.16.2.2.1.1.3.1.1");
    kivFcaCntlrModelFmtHints(&session);
    ASSERT_TRUE(session.get_oids());
    const auto log = fakes::log_lines();
    // One line even after get_oids: the formatter's own line at level 1000 must not appear.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 3000u);
    EXPECT_EQ(log[0].text, "QORInt: > kivFcaCntlrModelFmtHints FormatModel \n");
    EXPECT_EQ(fakes::requests().back().hints, 1);
    session.free_vbnds();
}

}  // namespace

// The array session: constructor, connection test and print helper.
#include <gtest/gtest.h>

#include "array/qor_int.h"
#include "host/collect_file.h"
#include "host/snmp_session.h"
#include "tests/fakes/fakes.h"
#include "tests/walk_fixture.h"

namespace {

TEST(ArraySession, ConstructorLogsWithTheCommunityMasked) {
    fakes::reset();
    QORInt array("10.0.0.5", "s3cr3t", 15000, 10);
    std::vector<std::string> texts;
    for (const auto& l : fakes::log_lines()) {
        EXPECT_EQ(l.level, 1000u);
        texts.push_back(l.text);
    }
    // The whole list is compared, so an extra line, a missing one or a changed order fails the
    // test as well.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "> QORInt::QORInt - Constructor\n", "> QORInt::QORInt - _agent: 10.0.0.5\n",
                  "> QORInt::QORInt - _community: ******\n", "> QORInt::QORInt - _state: 1\n"}));
    EXPECT_EQ(fakes::log_text().find("s3cr3t"), std::string::npos);
}

TEST(ArraySession, ConnectionTestReportsTheStatusWord) {
    const struct {
        int status;
        const char* line;
    } cases[] = {
        {1, "Status: Other "}, {2, "Status: OK "}, {3, "Status: Degraded "}, {4, "Status: Failed "},
        {0, "Status:  "},      {5, "Status:  "},   {-1, "Status:  "},
    };
    // Status 1 to 4 have a word; 0, 5 and -1 lie outside that range and leave the word empty,
    // which shows as two blanks after the colon.
    for (const auto& c : cases) {
        // Each case starts from clean fakes, so that the last log line, the request count and the
        // release count below belong to this case alone.
        fakes::reset();
        testing_support::put_status(c.status);
        QORInt array("a", "c", 15000, 10);
        SNMPInt session;
        ASSERT_TRUE(session.open("a", "c", 10, 15000));
        // True is expected even for Failed and for unknown numbers: the result tells whether the
        // agent answered, not how healthy it is.
        EXPECT_TRUE(array._test_snmp_connection(&session)) << c.status;
        EXPECT_EQ(fakes::log_lines().back().text,
                  std::string("> QORInt::_test_snmp_connection connection OK - Agent ") + c.line)
            << c.status;
        const auto r = fakes::requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, fakes::Request::Get);
        EXPECT_EQ(r[0].oids, std::vector<std::string>{".1.3.6.1.4.1.232.16.1.3.0"});
        // The answer's bindings are released exactly once; 0 would be a leak and 2 a double
        // release.
        EXPECT_EQ(fakes::counters().free_vbnds, 1);
    }
}

TEST(ArraySession, ConnectionTestFailsWithoutAnswer) {
    fakes::reset();
    // Request 1 is the Get of the connection test; the case above shows that opening the session
    // adds no request.
    fakes::agent().fail_requests = {1};
    QORInt array("a", "c", 15000, 10);
    SNMPInt session;
    ASSERT_TRUE(session.open("a", "c", 10, 15000));
    EXPECT_FALSE(array._test_snmp_connection(&session));
    EXPECT_EQ(fakes::log_lines().back().text,
              "> QORInt::_test_snmp_connection connection NOT-OK or SNMP Driver not installed \n");
    // The release is expected after a failed request too.
    EXPECT_EQ(fakes::counters().free_vbnds, 1);
}

TEST(ArraySession, PrintHelperWritesOnlyIntoADocument) {
    fakes::reset();
    QORInt array("a", "c", 15000, 10);
    // Without a document the call must do nothing; the text compared at the end holds only the
    // second call's line.
    array._print(nullptr, "ignored %d\n", 1);
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "a", nullptr, 0);
    array._print(&doc, "<%s n=\"%d\"/>\n", "x", 7);
    doc.discardCollect();
    ASSERT_EQ(fakes::documents().size(), 1u);
    EXPECT_EQ(fakes::documents()[0]->text, "<x n=\"7\"/>\n");
}

}  // namespace

// The SNMP session library against real agents on loopback: the agent
// simulator, the native agent and our own tooBig agent.
#include "platform/trellproto/trellproto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "host/collect_file.h"
#include "host/snmp_session.h"
#include "platform/store/trellcollect.h"
#include "tests/agent_process.h"

using testing_support::AgentProcess;

namespace {

const std::string kBase = ".1.3.6.1.4.1.55555";

std::string temp_dir() {
    char dir[] = "/tmp/trellproto-XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "/tmp";
}

std::string owned(char* text) {
    // Takes over a malloc'd string: copies it and frees it, so the caller must not use the pointer
    // again. Null reads as "<null>", which a comparison reports instead of crashing, and
    // free(nullptr) does nothing.
    std::string out = text != nullptr ? text : "<null>";
    std::free(text);
    return out;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `reason` with the time it reports ("no response from ... after 1.3 s",
// what the request took, measured) written as `budget` when it is at least
// that and less than ten times it: a stall of a busy machine adds tenths,
// a request that ignored its budget takes the library's own 15 s.
std::string at_budget(const std::string& reason, double budget) {
    const std::string after = " after ";
    const std::size_t at = reason.find(after);
    if (at == std::string::npos) return reason;
    const std::size_t from = at + after.size();
    const std::size_t to = reason.find(" s", from);
    if (to == std::string::npos) return reason;
    char* end = nullptr;
    const std::string number = reason.substr(from, to - from);
    const double took = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0' || took < budget || took >= 10 * budget)
        return reason;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", budget);
    return reason.substr(0, from) + text + reason.substr(to);
}

// The agents are separate processes, started once and shared by the tests of the suite, so a test
// must leave them as it found them. toobig_log records the sizes of the requests that toobig got;
// a second test asking that agent would change the list that TooBigGetsAreSplitAndJoinedInOrder
// compares.
class ProtoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim = new AgentProcess({"snmpsim", TRELL_TESTS_DIR "/data/proto", "proto"});
        const std::string json = temp_dir() + "/objects.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // an agent is started on it. The tests rely on the gaps in the numbering: GETNEXT has to
        // step over them, and .1.99.0 must not exist.
        std::ofstream(json) << "[[\"" + kBase +
                                   ".1.1.0\", \"integer\", \"-42\"],"
                                   "[\"" +
                                   kBase +
                                   ".1.2.0\", \"octet_str\", \"hello\"],"
                                   "[\"" +
                                   kBase +
                                   ".1.5.0\", \"object_id\", \".1.3.6.1.4.1.9\"],"
                                   "[\"" +
                                   kBase +
                                   ".1.6.0\", \"timeticks\", \"1234\"],"
                                   "[\"" +
                                   kBase +
                                   ".1.8.0\", \"counter\", \"4000000000\"],"
                                   "[\"" +
                                   kBase + ".1.9.0\", \"unsigned\", \"5\"]]";
        native = new AgentProcess({"snmpd", json});
        native6 = new AgentProcess({"snmpd", json, "::1"});
        toobig_log = temp_dir() + "/toobig.log";
        toobig = new AgentProcess({"toobig", "4", toobig_log});
    }
    static void TearDownTestSuite() {
        delete sim;
        delete native;
        delete native6;
        delete toobig;
    }
    void SetUp() override {
        // An empty peer means that the process did not come up. Only sim and native are checked
        // here; the tests that ask native6 or toobig check those themselves.
        ASSERT_FALSE(sim->peer().empty()) << "agent simulator did not start";
        ASSERT_FALSE(native->peer().empty()) << "native agent did not start";
    }

    static AgentProcess* sim;
    static AgentProcess* native;
    static AgentProcess* native6;
    static AgentProcess* toobig;
    static std::string toobig_log;
};

AgentProcess* ProtoTest::sim = nullptr;
AgentProcess* ProtoTest::native = nullptr;
AgentProcess* ProtoTest::native6 = nullptr;
AgentProcess* ProtoTest::toobig = nullptr;
std::string ProtoTest::toobig_log;

// Holds copies and no pointers into the session, because request() frees the bindings before it
// returns.
struct Got {
    uint8_t type;
    std::string type_text, value_text, name;
};

// One GET (or GETNEXT) of `oid`; the answer's first binding.
bool request(SNMPInt& s, const std::string& oid, bool next, Got* got) {
    // The order is fixed: make room for one binding, name it, send, copy the answer, release.
    // After a failure `got` keeps what it held before.
    s.init_vbnds(1);
    s.add_oid(0, oid.c_str());
    const bool ok = next ? s.get_next_oids() : s.get_oids();
    if (ok) {
        SnmpVarBind* b = s.get_var(0);
        got->type = b->value.asnType;
        got->type_text = asnTypeToStr(&b->value);
        // asnValueToStr and formatObjectId return strings to be freed, hence owned(); the text of
        // asnTypeToStr is used as it is. formatObjectId writes no leading dot, so one is added to
        // compare names with kBase.
        got->value_text = owned(asnValueToStr(&b->value));
        got->name = "." + owned(formatObjectId(b->name.ids, b->name.idLength));
    }
    s.free_vbnds();
    return ok;
}

TEST_F(ProtoTest, GetsEveryValueTypeFromTheSimulator) {
    const struct {
        const char* sub;
        uint8_t type;
        const char* type_text;
        // The expected texts show some limits: Counter32 4000000000 is past the signed 32-bit
        // maximum 2147483647, Counter64 12345678901234 is past 32 bits, and an octet string with a
        // control octet such as 0A is shown wholly as hex while valid UTF-8 stays text.
        std::string value;
    } cases[] = {
        {".1.1.0", ASNTYPE_INTEGER32, "INTEGER", "-42"},
        {".1.2.0", ASNTYPE_OCTETSTRING, "OCTET STRING", "plain text"},
        {".1.3.0", ASNTYPE_OCTETSTRING, "OCTET STRING", "00:FF:10:C3"},
        {".1.4.0", ASNTYPE_OCTETSTRING, "OCTET STRING", "a&b<c>\"d\"'e"},
        {".1.5.0", ASNTYPE_OBJECTIDENTIFIER, "OBJECT IDENTIFIER", ".1.3.6.1.4.1.9"},
        {".1.6.0", ASNTYPE_IPADDRESS, "IpAddress", "10.1.2.3"},
        {".1.7.0", ASNTYPE_COUNTER32, "Counter32", "4000000000"},
        {".1.8.0", ASNTYPE_GAUGE32, "Gauge32", "77"},
        {".1.9.0", ASNTYPE_TIMETICKS, "TimeTicks", "123456"},
        {".1.10.0", ASNTYPE_COUNTER64, "Counter64", "12345678901234"},
        {".1.11.0", ASNTYPE_OCTETSTRING, "OCTET STRING", ""},
        {".1.12.0", ASNTYPE_OCTETSTRING, "OCTET STRING", "Gr~\xc3\xbcn"},
        {".1.13.0", ASNTYPE_OCTETSTRING, "OCTET STRING", "6C:69:6E:65:0A:74:77:6F"},
        {".1.99.0", ASNTYPE_NOSUCHINSTANCE, "noSuchInstance", "noSuchInstance"},
    };
    SNMPInt s;
    // The last two arguments are the number of attempts and the time in milliseconds for all of
    // them together, so 3 and 3000 give each attempt one second.
    ASSERT_TRUE(s.open(sim->peer().c_str(), "proto", 3, 3000));
    for (const auto& c : cases) {
        Got got;
        ASSERT_TRUE(request(s, kBase + c.sub, false, &got)) << c.sub;
        EXPECT_EQ(got.type, c.type) << c.sub;
        EXPECT_EQ(got.type_text, c.type_text) << c.sub;
        EXPECT_EQ(got.value_text, c.value) << c.sub;
        EXPECT_EQ(got.name, kBase + c.sub);
    }
}

TEST_F(ProtoTest, GetNextWalksTheNativeAgentAndStopsAtTheEnd) {
    // Both agents serve the same file, native6 on ::1, so one expected list fits both.
    for (AgentProcess* agent : {native, native6}) {
        ASSERT_FALSE(agent->peer().empty());
        SNMPInt s;
        ASSERT_TRUE(s.open(agent->peer().c_str(), "public", 3, 3000)) << agent->peer();
        std::vector<std::string> seen;
        std::string oid = kBase;
        Got got;
        // Each answer's name is the next question. The dot after kBase keeps a sibling such as
        // .1.3.6.1.4.1.555550 from passing as a child, and the first name outside the subtree ends
        // the walk.
        while (request(s, oid, true, &got) && got.name.rfind(kBase + ".", 0) == 0) {
            seen.push_back(got.name + " " + got.type_text + " " + got.value_text);
            oid = got.name;
        }
        // The agent steps from .1.2.0 to .1.5.0 because nothing lies between. The object stored as
        // "unsigned" reads as Gauge32: the two types share one tag on the wire.
        EXPECT_EQ(seen, (std::vector<std::string>{
                            kBase + ".1.1.0 INTEGER -42", kBase + ".1.2.0 OCTET STRING hello",
                            kBase + ".1.5.0 OBJECT IDENTIFIER .1.3.6.1.4.1.9",
                            kBase + ".1.6.0 TimeTicks 1234", kBase + ".1.8.0 Counter32 4000000000",
                            kBase + ".1.9.0 Gauge32 5"}))
            << agent->peer();
    }
    // Past the last object the simulator answers endOfMibView.
    SNMPInt s;
    ASSERT_TRUE(s.open(sim->peer().c_str(), "proto", 3, 3000));
    Got got;
    // The end is reported as a value type inside a successful answer, so request() still returns
    // true.
    ASSERT_TRUE(request(s, kBase + ".2.3.1", true, &got));
    EXPECT_EQ(got.type, ASNTYPE_ENDOFMIBVIEW);
    EXPECT_EQ(got.value_text, "endOfMibView");
}

TEST_F(ProtoTest, ARowWithHolesIsOneSuccessfulGet) {
    SNMPInt s;
    ASSERT_TRUE(s.open(sim->peer().c_str(), "proto", 3, 3000));
    s.init_vbnds(3);
    for (int i = 0; i < 3; ++i) {
        // The columns .2.1.1, .2.2.1 and .2.3.1 make one row, and the middle one is not there.
        // This form of add_oid also gives the binding a name, which the XML output uses for its
        // attributes.
        s.add_oid("c" + std::to_string(i + 1), i,
                  (kBase + ".2." + std::to_string(i + 1) + ".1").c_str());
    }
    ASSERT_TRUE(s.get_oids());
    ASSERT_NE(s.vbl, nullptr);
    ASSERT_EQ(s.vbl->len, 3u);
    EXPECT_EQ(s.get_var(0)->value.asnValue.number, 11);
    // Either exception will do: which one an agent sends depends on whether it knows the object at
    // all or only lacks this instance.
    EXPECT_TRUE(s.get_var(1)->value.asnType == ASNTYPE_NOSUCHINSTANCE ||
                s.get_var(1)->value.asnType == ASNTYPE_NOSUCHOBJECT);
    int32_t v = 0;
    // The last argument is the size of v, 4 octets for an int32_t. A hole gives false, so a caller
    // can tell it from a value that is 0.
    EXPECT_TRUE(s.val_oid(2, &v, 4));
    EXPECT_EQ(v, 31);
    EXPECT_FALSE(s.val_oid(1, &v, 4));
    // One past the last index gives null, and after free_vbnds so does index 0, because vbl itself
    // is null by then.
    EXPECT_EQ(s.get_var(3), nullptr);
    s.free_vbnds();
    EXPECT_EQ(s.vbl, nullptr);
    EXPECT_EQ(s.get_var(0), nullptr);
}

// A loopback UDP port held open that never answers: what a silent agent
// is, with the attempts sent to it counted.  Counting attempts, not
// seconds, keeps the tests below true on a busy machine.
class SilentAgent {
  public:
    SilentAgent() : _fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _peer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentAgent() { close(_fd); }
    SilentAgent(const SilentAgent&) = delete;
    SilentAgent& operator=(const SilentAgent&) = delete;

    const std::string& peer() const { return _peer; }

    // The datagrams that arrived since the last call (each attempt of a
    // request is one; loopback delivers them before sendto returns).
    int attempts() {
        char buf[2048];
        int n = 0;
        while (recv(_fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
        return n;
    }

  private:
    int _fd;
    std::string _peer;
};

// A free loopback port of `type`: bound and released again, so nothing
// answers there.
int unused_port(int type = SOCK_DGRAM) {
    const int fd = socket(AF_INET, type, 0);
    // sin_port stays 0, which lets bind pick a free port; getsockname writes the chosen one back
    // into the same structure in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return static_cast<int>(ntohs(a.sin_port));
}

TEST_F(ProtoTest, FailuresAreFalseWithinTheBudget) {
    // 4 attempts in 1.2 s.  A request never gives up before its budget is
    // spent, whatever the load; the bound above is for a request that
    // ignored the caller's budget and took the library's own 15 s.  The
    // attempts the silent agent counts are the caller's four (three when a
    // stall of the machine used up the budget before the last was due).
    SilentAgent silent;
    const struct {
        const char* label;
        std::string peer, community;
        bool counted;
    } cases[] = {
        {"wrong community", native->peer(), "wrong", false},
        {"silent agent", silent.peer(), "public", true},
    };
    for (const auto& c : cases) {
        SNMPInt s;
        ASSERT_TRUE(s.open(c.peer.c_str(), c.community.c_str(), 4, 1200)) << c.label;
        const auto start = std::chrono::steady_clock::now();
        Got got;
        EXPECT_FALSE(request(s, kBase + ".1.1.0", false, &got)) << c.label;
        const double took = seconds(start);
        std::printf("%s: false after %.3f s (budget 1.2 s)\n", c.label, took);
        EXPECT_GE(took, 1.0) << c.label;
        EXPECT_LT(took, 12.0) << c.label;
        if (c.counted) {
            const int attempts = silent.attempts();
            std::printf("%s: %d attempts\n", c.label, attempts);
            EXPECT_GE(attempts, 3) << c.label;
            EXPECT_LE(attempts, 4) << c.label;
        }
    }
}

TEST_F(ProtoTest, AVersion1NoSuchNameReadsAsTheExceptionItStandsFor) {
    trellproto::Settings v1;
    v1.version = 1;
    v1.answer_cache = false;  // every request below goes to the agent
    // The scope has to exist before open: the session is not handed the settings but finds them
    // through the scope in force on this thread.
    trellproto::CallScope scope(v1);
    SNMPInt s;
    ASSERT_TRUE(s.open(native->peer().c_str(), "public", 3, 3000));
    Got got;
    EXPECT_TRUE(request(s, kBase + ".1.1.0", false, &got));
    EXPECT_EQ(got.value_text, "-42");
    // A GET of an object that is not there: noSuchInstance, as v2c says.
    ASSERT_TRUE(request(s, kBase + ".1.99.0", false, &got));
    // Version 1 has no exception values; it fails the whole request with noSuchName. The library
    // turns that into the type v2c would give, so callers handle one form only.
    EXPECT_EQ(got.type, ASNTYPE_NOSUCHINSTANCE);
    EXPECT_EQ(got.name, kBase + ".1.99.0");
    // A GETNEXT past the last object: endOfMibView with the name asked for.
    ASSERT_TRUE(request(s, ".1.3.6.1.6.3.99.99", true, &got));
    EXPECT_EQ(got.type, ASNTYPE_ENDOFMIBVIEW);
    EXPECT_EQ(got.name, ".1.3.6.1.6.3.99.99");
    // A GET whose middle binding is missing: the others are asked again and
    // keep their places.
    s.init_vbnds(3);
    s.add_oid(0, (kBase + ".1.1.0").c_str());
    s.add_oid(1, (kBase + ".1.99.0").c_str());
    s.add_oid(2, (kBase + ".1.9.0").c_str());
    // noSuchName points at one binding, here the second, and brings no values for the other two.
    // Callers go by index, so the joined answer must have length 3 with the exception at index 1.
    ASSERT_TRUE(s.get_oids());
    ASSERT_EQ(s.vbl->len, 3u);
    EXPECT_EQ(s.get_var(0)->value.asnType, ASNTYPE_INTEGER32);
    EXPECT_EQ(s.get_var(1)->value.asnType, ASNTYPE_NOSUCHINSTANCE);
    EXPECT_EQ(s.get_var(2)->value.asnType, ASNTYPE_GAUGE32);  // Unsigned32 on the wire
    s.free_vbnds();
}

TEST_F(ProtoTest, OpenRefusesWhatCannotBeAPeer) {
    SNMPInt s;
    EXPECT_FALSE(s.open("", "public", 3, 3000));
    // The top-level name .invalid is reserved and does not resolve, so the failure does not depend
    // on the network.
    EXPECT_FALSE(s.open("no-such-host.invalid:161", "public", 3, 3000));
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.get_oids());
    // Bindings can be prepared without a connection. Zero bindings, an index equal to the count
    // and an OID with a part that is no number are refused one by one.
    EXPECT_FALSE(s.init_vbnds(0));
    EXPECT_TRUE(s.init_vbnds(1));
    EXPECT_FALSE(s.add_oid(1, ".1.3.6"));
    EXPECT_FALSE(s.add_oid(0, ".1.3.x"));
    s.free_vbnds();
}

TEST_F(ProtoTest, TooBigGetsAreSplitAndJoinedInOrder) {
    ASSERT_FALSE(toobig->peer().empty());
    SNMPInt s;
    ASSERT_TRUE(s.open(toobig->peer().c_str(), "x", 3, 3000));
    constexpr int kCount = 11;
    s.init_vbnds(kCount);
    for (int i = 0; i < kCount; ++i) s.add_oid(i, (kBase + ".3." + std::to_string(i + 1)).c_str());
    ASSERT_TRUE(s.get_oids());
    ASSERT_EQ(s.vbl->len, static_cast<uint32_t>(kCount));
    // Object .3.N holds N, so halves joined in the wrong order show as wrong numbers.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(s.get_var(i)->value.asnValue.number, i + 1);
    s.free_vbnds();
    std::ifstream in(toobig_log);
    std::stringstream sizes;
    sizes << in.rdbuf();
    // The requests in the order sent. 11 is too big and splits into 5 and 6; 5 is still too big
    // and becomes 2 and 3, which are answered; only then comes 6, which becomes 3 and 3. The first
    // half is finished before the second is sent, and an odd count rounds down on the left.
    EXPECT_EQ(sizes.str(), "11\n5\n2\n3\n6\n3\n3\n");

    // One binding that is still too big fails the call.
    AgentProcess tiny({"toobig", "0", "/dev/null"});
    SNMPInt t;
    ASSERT_TRUE(t.open(tiny.peer().c_str(), "x", 3, 3000));
    t.init_vbnds(2);
    t.add_oid(0, ".1.3.6.1.2.1.1.1.0");
    t.add_oid(1, ".1.3.6.1.2.1.1.2.0");
    // Two bindings split into one and one, and a single binding cannot be split further, so the
    // call fails as a whole.
    EXPECT_FALSE(t.get_oids());
    t.free_vbnds();
}

// Formats -42 as "Model: -42". The text is on the heap because it has to outlive the call, and
// snprintf keeps it within the 32 octets allocated.
char* fixed_formatter(SnmpVarBind* b) {
    char* text = static_cast<char*>(std::malloc(32));
    std::snprintf(text, 32, "Model: %d", b->value.asnValue.number);
    return text;
}
// Null means that the formatter has no text to give; the expected v11="-42" shows that the plain
// value is written then.
char* null_formatter(SnmpVarBind*) {
    return nullptr;
}

TEST_F(ProtoTest, WritesAttributesAsWellFormedXml) {
    const std::string dir = temp_dir();
    ASSERT_TRUE(trellcollect::set_directory(dir));
    SNMPInt s;
    ASSERT_TRUE(s.open(sim->peer().c_str(), "proto", 3, 3000));
    // The last two entries repeat .1.1.0 so that bindings 10 and 11 can have formatters; entry 9
    // does not exist on the agent.
    const char* subs[] = {".1.1.0",  ".1.2.0",  ".1.3.0",  ".1.4.0",  ".1.5.0", ".1.6.0",
                          ".1.10.0", ".1.12.0", ".1.13.0", ".1.99.0", ".1.1.0", ".1.1.0"};
    const int n = static_cast<int>(sizeof subs / sizeof subs[0]);
    s.init_vbnds(n);
    s.setOutputModeXml();
    for (int i = 0; i < n; ++i) s.add_oid("v" + std::to_string(i), i, (kBase + subs[i]).c_str());
    ASSERT_TRUE(s.format_hint(10, FMTHINT_FORMATTER, fixed_formatter));
    ASSERT_TRUE(s.format_hint(11, FMTHINT_FORMATTER, null_formatter));
    ASSERT_TRUE(s.get_oids());
    trellcollect::Scope scope;
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "t", nullptr, 0);
    // The start tag is left open: write_oids_fmtd adds the attributes, and the caller closes the
    // tag.
    doc.printCollect("<r");
    ASSERT_TRUE(s.write_oids_fmtd(&doc, false));
    doc.printCollect(" />\n");
    s.free_vbnds();
    ASSERT_TRUE(doc.closeCollect());
    std::ifstream in(scope.outcomes().back().path);
    std::stringstream text;
    text << in.rdbuf();
    // v9 is left out because its object does not exist. v3 has the five characters with a meaning
    // in XML escaped, and v10 and v11 show the two formatters at work on the same -42.
    EXPECT_EQ(text.str(),
              "<r v0=\"-42\" v1=\"plain text\" v2=\"00:FF:10:C3\" "
              "v3=\"a&amp;b&lt;c&gt;&quot;d&quot;&apos;e\" v4=\".1.3.6.1.4.1.9\" v5=\"10.1.2.3\" "
              "v6=\"12345678901234\" v7=\"Gr~\xc3\xbcn\" v8=\"6C:69:6E:65:0A:74:77:6F\" "
              "v10=\"Model: -42\" v11=\"-42\" />\n");
    const std::string xml = text.str();
    // Parsing shows that the text is well formed, apart from the exact comparison above.
    // xmlFreeDoc accepts null, so a failed parse needs no branch.
    xmlDocPtr parsed =
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr, XML_PARSE_NONET);
    EXPECT_NE(parsed, nullptr);
    xmlFreeDoc(parsed);
}

// A table whose cells hold U+FFFE, U+FFFF and invalid UTF-8 next to text XML
// allows (tests/data/proto/xmltext.snmprec): the first are shown as hex, and
// the document of its rows parses.
TEST_F(ProtoTest, TableCellsXmlCannotCarryAreShownAsHex) {
    const std::string table = kBase + ".3.1.1";
    // One character outside XML's range turns the whole cell to hex: 41 and 42 around U+FFFE are
    // the letters A and B. U+FFFD and U+10FFFF are within the range and stay text. The order is
    // the walk's: column 2 to its end, then column 3.
    const std::vector<std::pair<std::string, std::string>> expected = {{".2.1", "41:EF:BF:BE:42"},
                                                                       {".2.2", "EF:BF:BF"},
                                                                       {".2.3", "\xef\xbf\xbd"},
                                                                       {".2.4", "\xf4\x8f\xbf\xbf"},
                                                                       {".2.5", "6F:6B:FF"},
                                                                       {".3.1", "r<1>"},
                                                                       {".3.2", "r&2"},
                                                                       {".3.3", "r3"},
                                                                       {".3.4", "r4"},
                                                                       {".3.5", "r5"}};
    SNMPInt s;
    ASSERT_TRUE(s.open(sim->peer().c_str(), "xmltext", 3, 3000));
    std::vector<std::pair<std::string, std::string>> walked;
    std::string oid = table;
    Got got;
    // The cap of 20 cells, twice the expected number, ends the loop if the answers never leave the
    // table.
    while (walked.size() < 2 * expected.size() && request(s, oid, true, &got) &&
           got.type != ASNTYPE_ENDOFMIBVIEW && got.name.rfind(table + ".", 0) == 0) {
        walked.emplace_back(got.name.substr(table.size()), got.value_text);
        oid = got.name;
    }
    EXPECT_EQ(walked, expected);

    const std::string dir = temp_dir();
    ASSERT_TRUE(trellcollect::set_directory(dir));
    for (int row = 1; row <= 5; ++row) {
        s.init_vbnds(2);
        s.setOutputModeXml();
        s.add_oid("value", 0, (table + ".2." + std::to_string(row)).c_str());
        s.add_oid("label", 1, (table + ".3." + std::to_string(row)).c_str());
        ASSERT_TRUE(s.get_oids()) << row;
        trellcollect::Scope scope;
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "t", nullptr, 0);
        doc.printCollect("<ENTRY");
        ASSERT_TRUE(s.write_oids_fmtd(&doc, false));
        doc.printCollect(" />\n");
        s.free_vbnds();
        ASSERT_TRUE(doc.closeCollect());
        std::ifstream in(scope.outcomes().back().path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string xml = text.str();
        const std::string value = expected[static_cast<std::size_t>(row - 1)].second;
        // Written as they stand in the XML. The values need no escaping, since hex with colons and
        // the characters U+FFFD and U+10FFFF hold no markup.
        const char* const labels[] = {"r&lt;1&gt;", "r&amp;2", "r3", "r4", "r5"};
        EXPECT_EQ(xml, "<ENTRY value=\"" + value + "\" label=\"" + labels[row - 1] + "\" />\n");
        xmlDocPtr parsed = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR);
        EXPECT_NE(parsed, nullptr) << xml;
        xmlFreeDoc(parsed);
    }
}

TEST_F(ProtoTest, SessionsOnTwoThreadsDoNotMeet) {
    // std::thread copies its arguments, so the references are bound to the thread's own copies.
    // The counters are separate and read only after join, so plain ints are enough.
    auto worker = [](const std::string& peer, const char* community, const std::string& oid,
                     const std::string& expected, int* good) {
        SNMPInt s;
        if (!s.open(peer.c_str(), community, 3, 3000)) return;
        for (int i = 0; i < 300; ++i) {
            Got got;
            // The two threads expect different texts, so an answer that reached the wrong session
            // would not match.
            if (request(s, oid, false, &got) && got.value_text == expected) ++*good;
        }
    };
    int a = 0, b = 0;
    std::thread t1(worker, sim->peer(), "proto", kBase + ".1.2.0", "plain text", &a);
    std::thread t2(worker, native->peer(), "public", kBase + ".1.1.0", "-42", &b);
    t1.join();
    t2.join();
    EXPECT_EQ(a, 300);
    EXPECT_EQ(b, 300);
}

TEST_F(ProtoTest, ThousandsOfRequestsReleaseEverything) {
    // Run under the sanitizer build, the leak checker fails this on any leak.
    SNMPInt s;
    ASSERT_TRUE(s.open(native->peer().c_str(), "public", 3, 3000));
    // request_count counts for the whole process, so only the difference is compared: with no
    // CallScope in force, 3000 equal GETs must make 3000 requests, and none may be answered from
    // memory.
    const uint64_t before = trellproto::request_count();
    int good = 0;
    for (int i = 0; i < 3000; ++i) {
        s.init_vbnds(3);
        s.add_oid("a", 0, (kBase + ".1.1.0").c_str());
        s.add_oid("b", 1, (kBase + ".1.2.0").c_str());
        s.add_oid("c", 2, (kBase + ".1.5.0").c_str());
        if (s.get_oids() && s.vbl->len == 3) ++good;
        // The last round, 2999, is odd, so its bindings are left to the session's destructor.
        if (i % 2 == 0) s.free_vbnds();  // the next init_vbnds releases the rest
    }
    EXPECT_EQ(good, 3000);
    EXPECT_EQ(trellproto::request_count() - before, 3000u);
}

TEST_F(ProtoTest, EveryFailureHasAReasonAPersonCanRead) {
    // The time a reason reports is measured: at least the budget of 1.2 s
    // on any machine, more on a busy one (see at_budget).
    const std::string silent = "127.0.0.1:" + std::to_string(unused_port());
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(unused_port(SOCK_STREAM));
    const struct {
        const char* label;
        std::string peer, community;
        bool opens;
        std::string reason;
    } cases[] = {
        {"answered", native->peer(), "public", true, ""},
        {"silent port", silent, "public", true,
         "no response from " + silent + " after 1.2 s (agent down or wrong community)"},
        {"wrong community", native->peer(), "wrong", true,
         "no response from " + native->peer() + " after 1.2 s (agent down or wrong community)"},
        {"unknown host", "nosuch.invalid", "public", false, "unknown host nosuch.invalid"},
        {"unknown host with transport and port", "udp:nosuch.invalid:1161", "public", false,
         "unknown host nosuch.invalid"},
        {"refused TCP port", refused, "public", false,
         "cannot reach " + refused + ": Connection refused"},
    };
    for (const auto& c : cases) {
        trellproto::CallScope scope;
        SNMPInt s;
        ASSERT_EQ(s.open(c.peer.c_str(), c.community.c_str(), 4, 1200), c.opens) << c.label;
        if (c.opens) {
            Got got;
            EXPECT_EQ(request(s, kBase + ".1.1.0", false, &got), c.reason.empty()) << c.label;
            EXPECT_GE(scope.requests(), 1u) << c.label;
        }
        EXPECT_EQ(at_budget(scope.failure(), 1.2), c.reason) << c.label;
    }
}

TEST_F(ProtoTest, ASilentAgentCostsOneBudgetThenOneAttemptPerRequest) {
    // Counted in attempts at the agent: the first request sends up to its
    // four and waits the whole budget (a timer never ends early, so the
    // lower bounds hold on any machine); every later one sends one.
    SilentAgent silent;
    trellproto::CallScope scope;
    std::vector<double> took;
    std::vector<int> attempts;
    for (int session = 0; session < 2; ++session) {
        // Later sessions of the same request learn it too.
        SNMPInt s;
        ASSERT_TRUE(s.open(silent.peer().c_str(), "public", 4, 1200));
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            Got got;
            EXPECT_FALSE(request(s, kBase + ".1.1.0", false, &got));
            took.push_back(seconds(start));
            attempts.push_back(silent.attempts());
        }
    }
    ASSERT_EQ(took.size(), 4u);
    EXPECT_GE(took[0], 1.1);  // the whole budget: four attempts of 0.3 s
    EXPECT_GE(attempts[0], 3);
    EXPECT_LE(attempts[0], 4);
    for (std::size_t i = 1; i < took.size(); ++i) {
        EXPECT_GE(took[i], 0.25) << i;
        EXPECT_EQ(attempts[i], 1) << i;  // a single attempt
    }
    // Another agent in the same request is not affected.
    SNMPInt other;
    ASSERT_TRUE(other.open(native->peer().c_str(), "public", 4, 1200));
    Got got;
    EXPECT_TRUE(request(other, kBase + ".1.1.0", false, &got));
    // A new request starts with the whole budget again.
    trellproto::CallScope next;
    SNMPInt again;
    ASSERT_TRUE(again.open(silent.peer().c_str(), "public", 4, 1200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(request(again, kBase + ".1.1.0", false, &got));
    EXPECT_GE(seconds(start), 1.1);
    EXPECT_GE(silent.attempts(), 3);
}

TEST_F(ProtoTest, TheScopesRequestPolicyTakesThePlaceOfTheCallersBudget) {
    // (attempt ms, retries, the caller's attempts and budget) -> the
    // attempts one unanswered request sends, and the least time it takes.
    // Each policy is told from the caller's by what the agent counts or by
    // a lower bound (a timer never ends early); the last case's caller has
    // a budget of 60 s, so that one attempt of 0.3 s is told from the whole
    // budget by a bound only that reaches.  The caller's four attempts may
    // be three when a stall of the machine spent the budget first.
    SilentAgent silent;
    const struct {
        long attempt_ms;
        int retries;
        int caller_attempts;
        long caller_ms;
        int fewest, most;
        double least;
    } cases[] = {
        {0, -1, 4, 1200, 3, 4, 1.1},     // the caller's: 4 x 0.3 s
        {500, 1, 4, 1200, 1, 2, 0.95},   // 2 x 0.5 s
        {700, 0, 4, 1200, 1, 1, 0.65},   // 1 x 0.7 s
        {0, 0, 200, 60000, 1, 1, 0.25},  // 1 x the caller's 0.3 s
    };
    for (const auto& c : cases) {
        trellproto::Settings settings;
        settings.attempt_ms = c.attempt_ms;
        settings.retries = c.retries;
        trellproto::CallScope scope(settings);
        EXPECT_EQ(scope.settings().attempt_ms, c.attempt_ms);
        SNMPInt s;
        ASSERT_TRUE(s.open(silent.peer().c_str(), "public", c.caller_attempts, c.caller_ms));
        const auto start = std::chrono::steady_clock::now();
        Got got;
        EXPECT_FALSE(request(s, kBase + ".1.1.0", false, &got));
        const double took = seconds(start);
        const int attempts = silent.attempts();
        EXPECT_GE(took, c.least) << c.attempt_ms << " ms, " << c.retries << " retries";
        EXPECT_LT(took, 30.0) << c.attempt_ms << " ms, " << c.retries << " retries";
        EXPECT_GE(attempts, c.fewest) << c.attempt_ms << " ms, " << c.retries << " retries";
        EXPECT_LE(attempts, c.most) << c.attempt_ms << " ms, " << c.retries << " retries";
        EXPECT_EQ(scope.requests(), 1u);
    }
}

TEST_F(ProtoTest, SettingsSessionsCannotUseAreRefusedWithAReason) {
    // Sessions know versions 1, 2 and 3. These others are refused in open, before a request is
    // made, and the reason is kept in the scope; so requests() stays 0.
    for (const int version : {0, 4, -1}) {
        trellproto::Settings settings;
        settings.version = version;
        EXPECT_FALSE(settings.valid()) << version;
        trellproto::CallScope scope(settings);
        SNMPInt s;
        EXPECT_FALSE(s.open(native->peer().c_str(), "public", 3, 3000)) << version;
        EXPECT_FALSE(s.connected()) << version;
        EXPECT_EQ(scope.failure(), "cannot open a session to " + native->peer() +
                                       ": SNMP version " + std::to_string(version) +
                                       " is not supported");
        EXPECT_EQ(scope.requests(), 0u);
    }
    EXPECT_TRUE(trellproto::Settings{}.valid());
    EXPECT_EQ(trellproto::Settings{}.answer_key(), "2c");
    trellproto::Settings v1;
    v1.version = 1;
    EXPECT_EQ(v1.answer_key(), "1");
}

TEST_F(ProtoTest, TheV3AnswerKeyIsTheSecurityNameLevelAndContextNeverAPassphrase) {
    trellproto::Settings v3;
    v3.version = 3;
    v3.security.name = "reader";
    v3.security.level = 3;
    v3.security.context = "ctx";
    v3.security.auth_passphrase = "auth-Pass-1234";
    v3.security.priv_passphrase = "priv-Pass-1234";
    EXPECT_TRUE(v3.valid());
    // The key tells apart answers that must not be shared: version, security name, level in words
    // and context, each on a line of its own.
    const std::string key = v3.answer_key();
    EXPECT_EQ(key, "3\nreader\nauthPriv\nctx");
    // Each of the three makes answers of their own; the passphrases do not.
    struct Case {
        const char* what;
        void (*change)(trellproto::Settings::Security*);
        bool differs;
    };
    const Case cases[] = {
        {"name", [](trellproto::Settings::Security* s) { s->name = "other"; }, true},
        {"level", [](trellproto::Settings::Security* s) { s->level = 2; }, true},
        {"context", [](trellproto::Settings::Security* s) { s->context = "c2"; }, true},
        {"passphrases",
         [](trellproto::Settings::Security* s) {
             s->auth_passphrase = "auth-Pass-9999";
             s->priv_passphrase = "priv-Pass-9999";
         },
         false},
    };
    for (const auto& c : cases) {
        trellproto::Settings changed = v3;
        c.change(&changed.security);
        EXPECT_EQ(changed.answer_key() != key, c.differs) << c.what;
        // The passphrases, old and changed, all contain Pass and no other field does, so finding
        // it would mean that one got into the key.
        EXPECT_EQ(changed.answer_key().find("Pass"), std::string::npos) << c.what;
    }
}

TEST_F(ProtoTest, AStopEndsTheRequestInFlightAndRefusesLaterOnes) {
    // A stop cannot be taken back: it runs in a child of its own.  Its one
    // attempt waits 120 s: a stop that waited for the attempt to run out
    // reaches the bound of 60 s, a stop that works never comes near it.
    SilentAgent silent;
    const pid_t child = fork();
    if (child == 0) {
        trellproto::prepare_stop();
        SNMPInt s;
        if (!s.open(silent.peer().c_str(), "public", 1, 120000)) _exit(10);
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            trellproto::request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        Got got;
        const bool answered = request(s, kBase + ".1.1.0", false, &got);
        const double waited = seconds(start);
        stopper.join();
        const uint64_t sent = trellproto::request_count();
        const bool later = request(s, kBase + ".1.1.0", false, &got);
        if (answered || later) _exit(11);
        if (waited > 60) _exit(12);                          // not at once
        if (trellproto::request_count() != sent) _exit(13);  // a later one was sent
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: answered, 12: not at once, 13: sent after the stop";
    // The attempt in flight at the stop, if it was sent before it; no other.
    EXPECT_LE(silent.attempts(), 1);
}

// A table of the demo array walked as the module walks one: a GETNEXT on
// the first column, then one GET of the row's columns, until the answer
// leaves the column.  Each row as "suffix type=value ...".
struct Walked {
    std::vector<std::string> rows;
    uint64_t requests = 0;  // after the connection test
};

// Asked first in each session as its connection test; walk_table starts counting after it.
const std::string kStatusOid = ".1.3.6.1.4.1.232.16.1.3.0";

Walked walk_table(SNMPInt& s, const trellproto::CallScope& scope, const std::string& entry,
                  int first, int last) {
    Walked w;
    const uint64_t start = scope.requests();
    const std::string column = entry + "." + std::to_string(first);
    std::string at = column;
    Got got;
    // For N rows this makes N + 1 GETNEXTs, the last of which leaves the column, and N GETs: 2N +
    // 1 requests when each goes to the agent, so 5 for two rows.
    while (request(s, at, true, &got) && got.name.rfind(column + ".", 0) == 0) {
        const std::string suffix = got.name.substr(column.size());
        s.init_vbnds(last - first + 1);
        for (int c = first; c <= last; ++c)
            s.add_oid(c - first, (entry + "." + std::to_string(c) + suffix).c_str());
        if (!s.get_oids()) break;
        std::string row = suffix;
        for (int i = 0; i <= last - first; ++i) {
            // A missing cell is written with its exception type, so holes count when rows are
            // compared.
            SnmpVarBind* b = s.get_var(i);
            row +=
                std::string(" ") + asnTypeToStr(&b->value) + "=" + owned(asnValueToStr(&b->value));
        }
        s.free_vbnds();
        w.rows.push_back(row);
        at = got.name;
    }
    w.requests = scope.requests() - start;
    return w;
}

// Compares walks of a recorded agent by their rows and by the number of requests they cost. What a
// walk learned lives in its CallScope, so a test decides by the scope whether walks share it.
class ReadAheadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim = new AgentProcess({"snmpsim", TRELL_TESTS_DIR "/../sim/recordings", "demo"});
    }
    static void TearDownTestSuite() { delete sim; }
    void SetUp() override { ASSERT_FALSE(sim->peer().empty()) << "agent simulator did not start"; }
    // A new scope for each call, so nothing read by an earlier walk is known. EXPECT is used
    // because ASSERT needs a function returning void.
    Walked walk(const std::string& entry, int first, int last, bool bulk, int version = 2) {
        trellproto::Settings settings;
        settings.read_ahead = bulk;
        settings.version = version;
        trellproto::CallScope scope(settings);
        SNMPInt s;
        EXPECT_TRUE(s.open(sim->peer().c_str(), "demo", 4, 4000));
        Got got;
        EXPECT_TRUE(request(s, kStatusOid, false, &got));
        return walk_table(s, scope, entry, first, last);
    }

    static AgentProcess* sim;
};

AgentProcess* ReadAheadTest::sim = nullptr;

TEST_F(ReadAheadTest, AWalkReadsTheSameRowsInFewerRequests) {
    const struct {
        const char* entry;
        int first, last;
    } cases[] = {
        {".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20},  // cells missing in some rows
        {".1.3.6.1.4.1.232.16.2.2.1.1", 3, 12},
        {".1.3.6.1.4.1.232.8.2.2.1.1", 2, 13},
    };
    for (const auto& c : cases) {
        const Walked plain = walk(c.entry, c.first, c.last, false);
        const Walked ahead = walk(c.entry, c.first, c.last, true);
        EXPECT_GT(plain.rows.size(), 1u) << c.entry;
        EXPECT_EQ(ahead.rows, plain.rows) << c.entry;
        EXPECT_EQ(plain.requests, 2 * plain.rows.size() + 1) << c.entry;
        // The first walk of a request reads ahead once a second row shows:
        // a table of two rows costs what plain requests cost, a longer
        // one less.
        if (plain.rows.size() > 2) {
            EXPECT_LT(ahead.requests, plain.requests) << c.entry;
        } else {
            EXPECT_LE(ahead.requests, plain.requests) << c.entry;
        }
    }
}

TEST_F(ReadAheadTest, ATableOfTwoRowsAfterALongerOneCostsLess) {
    // Once the agent's tables showed rows after the first, read-ahead
    // starts at a table's first row.
    for (const bool bulk : {false, true}) {
        trellproto::Settings settings;
        settings.read_ahead = bulk;
        trellproto::CallScope scope(settings);
        SNMPInt s;
        ASSERT_TRUE(s.open(sim->peer().c_str(), "demo", 4, 4000));
        Got got;
        ASSERT_TRUE(request(s, kStatusOid, false, &got));
        // The longer table must come first in the same scope: it is what shows that tables of this
        // agent have further rows.
        const Walked longer = walk_table(s, scope, ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20);
        const Walked two = walk_table(s, scope, ".1.3.6.1.4.1.232.16.2.2.1.1", 3, 12);
        ASSERT_EQ(two.rows.size(), 2u);
        ASSERT_GT(longer.rows.size(), 2u);
        if (bulk) {
            EXPECT_LT(two.requests, 2 * two.rows.size() + 1);
            EXPECT_LT(longer.requests, 2 * longer.rows.size() + 1);
        } else {
            EXPECT_EQ(two.requests, 2 * two.rows.size() + 1);
        }
    }
}

TEST_F(ReadAheadTest, EachScopeCarriesItsOwnSettingsOnItsThread) {
    // Requests at once, on threads of their own, each with its own
    // settings: none sees another's.  Version 1 has no GETBULK, and its
    // noSuchName for a missing cell costs requests of its own.
    const std::string entry = ".1.3.6.1.4.1.232.16.2.5.1.1";
    const Walked plain = walk(entry, 3, 20, false);
    const Walked plain_v1 = walk(entry, 3, 20, false, 1);
    ASSERT_GT(plain.rows.size(), 2u);
    ASSERT_EQ(plain_v1.rows, plain.rows);
    const struct {
        const char* label;
        bool bulk;
        int version;
        const Walked* same;  // the requests of this plain walk, or null: fewer than v2c's
    } cases[] = {
        {"v2c with read-ahead", true, 2, nullptr},
        {"v2c without", false, 2, &plain},
        {"v1 with read-ahead asked", true, 1, &plain_v1},
        {"v1 without", false, 1, &plain_v1},
    };
    const std::size_t n = sizeof cases / sizeof cases[0];
    for (int round = 0; round < 3; ++round) {
        // Sized beforehand: each thread fills an element of its own and the vector does not move.
        std::vector<Walked> got(n);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back(
                [&, i] { got[i] = walk(entry, 3, 20, cases[i].bulk, cases[i].version); });
        }
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(got[i].rows, plain.rows) << cases[i].label;
            if (cases[i].same == nullptr) {
                EXPECT_LT(got[i].requests, plain.requests) << cases[i].label;
            } else {
                // Read-ahead asked for with version 1 must cost exactly what the plain version 1
                // walk costs; a setting taken from another thread would change the number.
                EXPECT_EQ(got[i].requests, cases[i].same->requests) << cases[i].label;
            }
        }
    }
}

TEST_F(ReadAheadTest, WithoutTheAnswerCacheEachSessionAsksAgain) {
    for (const bool cache : {true, false}) {
        trellproto::Settings settings;
        settings.answer_cache = cache;
        trellproto::CallScope scope(settings);
        std::vector<Walked> walks;
        for (int session = 0; session < 2; ++session) {
            SNMPInt s;
            ASSERT_TRUE(s.open(sim->peer().c_str(), "demo", 4, 4000));
            Got got;
            ASSERT_TRUE(request(s, kStatusOid, false, &got));
            walks.push_back(walk_table(s, scope, ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20));
        }
        EXPECT_EQ(walks[1].rows, walks[0].rows) << cache;
        EXPECT_GT(walks[0].requests, 0u) << cache;
        if (cache) {
            EXPECT_EQ(walks[1].requests, 0u);
        } else {
            // Without the cache the second walk has to repeat as many requests as the first one
            // made.
            EXPECT_EQ(walks[1].requests, walks[0].requests);
        }
    }
}

TEST_F(ReadAheadTest, ALaterSessionOfTheRequestSendsOnlyItsFirstRequest) {
    for (const bool bulk : {true, false}) {
        trellproto::Settings settings;
        settings.read_ahead = bulk;
        trellproto::CallScope scope(settings);
        std::vector<Walked> walks;
        for (int session = 0; session < 3; ++session) {
            SNMPInt s;
            ASSERT_TRUE(s.open(sim->peer().c_str(), "demo", 4, 4000));
            const uint64_t before = scope.requests();
            Got got;
            ASSERT_TRUE(request(s, kStatusOid, false, &got));
            // With read-ahead the first session's first request is followed
            // by the tables fetched ahead; a later session's goes alone.
            if (bulk && session == 0) {
                EXPECT_GT(scope.requests(), before + 1) << "the tables are fetched ahead";
            } else {
                EXPECT_EQ(scope.requests(), before + 1) << "the first request goes to the agent";
            }
            walks.push_back(walk_table(s, scope, ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20));
        }
        if (!bulk) {
            EXPECT_GT(walks[0].requests, 0u);
        }
        EXPECT_EQ(walks[1].requests, 0u) << bulk;
        EXPECT_EQ(walks[2].requests, 0u) << bulk;
        EXPECT_EQ(walks[1].rows, walks[0].rows);
        EXPECT_EQ(walks[2].rows, walks[0].rows);
        // Another community is another view of the agent: nothing shared.
        SNMPInt other;
        ASSERT_TRUE(other.open(sim->peer().c_str(), "boxes", 4, 4000));
        const uint64_t before = scope.requests();
        Got got;
        ASSERT_TRUE(request(other, kStatusOid, false, &got));
        walk_table(other, scope, ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20);
        EXPECT_GT(scope.requests(), before + 1) << bulk;
    }
}

TEST_F(ReadAheadTest, AnswersKnownAlreadyStillEndAtAStopAndSendNothing) {
    const std::string peer = sim->peer();
    const pid_t child = fork();  // a stop cannot be taken back
    if (child == 0) {
        // Default settings keep the answer cache on, which the second walk relies on.
        trellproto::CallScope scope;
        SNMPInt s;
        if (!s.open(peer.c_str(), "demo", 4, 4000)) _exit(10);
        Got got;
        if (!request(s, kStatusOid, false, &got)) _exit(11);
        if (walk_table(s, scope, ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20).rows.size() < 2) _exit(12);
        // The same walk again is answered without the agent ...
        const uint64_t sent = trellproto::request_count();
        if (walk_table(s, scope, ".1.3.6.1.4.1.232.16.2.5.1.1", 3, 20).rows.size() < 2) _exit(13);
        if (trellproto::request_count() != sent) _exit(14);
        // ... until a stop: then nothing is answered, and nothing sent.
        trellproto::request_stop();
        // Both questions, one GETNEXT and one GET, were answered before the stop, so it is the
        // stop that makes them fail now.
        if (request(s, ".1.3.6.1.4.1.232.16.2.5.1.1.3", true, &got)) _exit(15);
        if (request(s, kStatusOid, false, &got)) _exit(16);
        if (trellproto::request_count() != sent) _exit(17);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13/14: not answered from what was read, 15/16: "
                                         "answered after the stop, 17: sent after the stop";
}

}  // namespace

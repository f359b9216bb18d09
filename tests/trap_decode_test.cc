// Decoding trap datagrams into trap records: the host's rules for v1 and
// v2c, and datagrams that are no trap, cut short or damaged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <random>
#include <string>
#include <vector>

#include "platform/trellproto/notification.h"

namespace {

// Datagrams as net-snmp's snmptrap and snmpinform send them.
const char kV2cLinkUp[] =  // uptime 12345, linkUp, ifIndex.8 = 8, snmpTrapAddress.0
    "306802010104067075626c6963a75b0204547d88ba020100020100304d300e06082b060102010103004302303930"
    "17060a2b06010603010104010006092b0601060301010504300f060a2b060102010202010108020108301106092b"
    "06010603120103004004c0a80114";
// Generic 6 is the enterprise-specific form, so the record is expected to keep this enterprise and
// the specific number as sent.
const char kV1Enterprise[] =  // .1.3.6.1.3.94, agent 10.1.1.1, generic 6, specific 1, time 777
    "303702010004067075626c6963a42a06052b0601035e40040a010101020106020101430203093011300f060a2b06"
    "01035e010601062a020103";
// The enterprise sent here does not reach the record. A generic trap is expected under its
// standard identifier, .1.3.6.1.6.3.1.1.5 followed by the generic number plus one, so linkDown,
// generic 2, ends in 3.
const char kV1Generic[] =  // enterprise .1.3.6.1.4.1.8072, agent 10.0.0.9, linkDown, time 55
    "303002010004067075626c6963a42306072b06010401bf0840040a0000090201020201004301373009300706022a"
    "03020103";
// kV1Enterprise with an agent-addr of 3 octets (10.1.1) and of none: not an
// address, so the record carries none and the module uses the source.
const char kV1ShortAgent[] =
    "303602010004067075626c6963a42906052b0601035e40030a0101020106020101430203093011300f060a2b06"
    "01035e010601062a020103";
const char kV1NoAgent[] =
    "303302010004067075626c6963a42606052b0601035e4000020106020101430203093011300f060a2b0601035e"
    "010601062a020103";
// Uptime and trap identifier are its only bindings, so the record is expected with an empty list,
// and without snmpTrapAddress.0 it has no agent address either.
const char kInform[] =  // uptime 99, coldStart
    "304302010104067075626c6963a63602040554d7d00201000201003028300d06082b060102010103004301633017"
    "060a2b06010603010104010006092b0601060301010501";

// Takes two hex digits per octet; an odd last digit is dropped. A pair that does not begin with a
// hex digit makes std::stoi throw, which fails the test.
std::vector<unsigned char> bytes(const char* hex) {
    std::vector<unsigned char> out;
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        // Passing just two characters keeps std::stoi from running on into the next octets: "a7"
        // gives 167.
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

// `v4` must be dotted IPv4 text. The port stays zero from the value initialisation.
sockaddr_storage from(const char* v4) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, v4, &a->sin_addr);
    return s;
}

// Puts a dot before each number, the form of the expected names: ids 1, 3, 6 give ".1.3.6", and
// idLength 0 gives an empty text.
std::string oid_text(const AsnObjectIdentifier& oid) {
    std::string out;
    for (uint32_t i = 0; i < oid.idLength; ++i) out += "." + std::to_string(oid.ids[i]);
    return out;
}

std::string octets(const AsnOctetString& s) {
    std::string out;
    for (uint32_t i = 0; i < s.length; ++i) {
        out += (i ? "." : "") + std::to_string(s.stream[i]);
    }
    return out;
}

TEST(TrapDecode, FillsTheRecordByTheHostRules) {
    const struct {
        const char* label;
        const char* hex;
        std::string enterprise;
        int generic, specific;
        uint32_t time_stamp;
        std::string agent;
        std::vector<std::string> names;
        bool inform;
    } cases[] = {
        {"v2c linkUp",
         kV2cLinkUp,
         ".1.3.6.1.6.3.1.1.5.4",
         3,
         0,
         12345,
         "192.168.1.20",
         {".1.3.6.1.2.1.2.2.1.1.8", ".1.3.6.1.6.3.18.1.3.0"},
         false},
        {"v1 enterprise trap",
         kV1Enterprise,
         ".1.3.6.1.3.94",
         6,
         1,
         777,
         "10.1.1.1",
         {".1.3.6.1.3.94.1.6.1.6.42"},
         false},
        {"v1 generic linkDown",
         kV1Generic,
         ".1.3.6.1.6.3.1.1.5.3",
         2,
         0,
         55,
         "10.0.0.9",
         {".1.2.3"},
         false},
        {"v2c inform", kInform, ".1.3.6.1.6.3.1.1.5.1", 0, 0, 99, "", {}, true},
        {"v1 agent-addr of 3 octets",
         kV1ShortAgent,
         ".1.3.6.1.3.94",
         6,
         1,
         777,
         "",
         {".1.3.6.1.3.94.1.6.1.6.42"},
         false},
        {"v1 agent-addr of no octets",
         kV1NoAgent,
         ".1.3.6.1.3.94",
         6,
         1,
         777,
         "",
         {".1.3.6.1.3.94.1.6.1.6.42"},
         false},
    };
    for (const auto& c : cases) {
        trellproto::DecodedTrap trap;
        std::string why;
        // A failed decode ends the test here, because the checks below read the record it should
        // have filled.
        ASSERT_TRUE(trap.decode(bytes(c.hex), from("127.0.0.2"), &why)) << c.label << ": " << why;
        const TrapRecord& r = *trap.record();
        EXPECT_EQ(oid_text(r.enterprise), c.enterprise) << c.label;
        EXPECT_EQ(r.genericTrap, c.generic) << c.label;
        EXPECT_EQ(r.specificTrap, c.specific) << c.label;
        EXPECT_EQ(r.timeStamp, c.time_stamp) << c.label;
        EXPECT_EQ(octets(r.AgentIP), c.agent) << c.label;
        // Length is 0 or 4 and nothing between, so the three octets of kV1ShortAgent must not be
        // passed on as a shortened address.
        EXPECT_EQ(r.AgentIP.length, c.agent.empty() ? 0u : 4u) << c.label;
        EXPECT_EQ(octets(r.SourceIP), "127.0.0.2") << c.label;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r.community.stream), r.community.length),
                  "public");
        // Uptime and trap identifier of a v2c trap have fields of their own and must not come back
        // in this list, while snmpTrapAddress.0 fills AgentIP and still stays in it.
        std::vector<std::string> names;
        for (uint32_t i = 0; i < r.trap.len; ++i) names.push_back(oid_text(r.trap.list[i].name));
        EXPECT_EQ(names, c.names) << c.label;
        EXPECT_EQ(trap.is_inform(), c.inform) << c.label;
    }
}

// The acknowledgement repeats the request octet for octet apart from the PDU tag, so request id
// and bindings return unchanged and the sender can match it to its inform.
TEST(TrapDecode, AnInformIsAcknowledgedWithItsOwnRequest) {
    trellproto::DecodedTrap trap;
    std::string why;
    const auto inform = bytes(kInform);
    ASSERT_TRUE(trap.decode(inform, from("127.0.0.1"), &why)) << why;
    auto expected = inform;
    // Index 13 is where the PDU starts: 2 octets of outer header, 3 of version, and 2 + 6 for the
    // community "public".
    expected[13] = 0xA2;  // the PDU tag: InformRequest becomes Response
    EXPECT_EQ(trap.response(), expected);
}

TEST(TrapDecode, RefusesWhatIsNoTrap) {
    const auto good = bytes(kV2cLinkUp);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
    };
    // Both edits start from a datagram that decodes, so the one changed octet is the reason for
    // the refusal.
    auto get = good;
    get[13] = 0xA0;  // a GetRequest
    cases.emplace_back("a request", get);
    auto v3 = good;
    // Index 4 is the version's value, after 2 octets of outer header and the integer's own tag and
    // length.
    v3[4] = 3;
    cases.emplace_back("version 3", v3);
    // Every cut of a trap is refused.
    for (std::size_t n = 1; n < good.size(); ++n) {
        // The loop ends one short of the full size, since the whole datagram is a valid trap; the
        // empty one has its own case above.
        cases.emplace_back("cut at " + std::to_string(n),
                           std::vector<unsigned char>(good.begin(), good.begin() + n));
    }
    for (const auto& c : cases) {
        trellproto::DecodedTrap trap;
        std::string why;
        EXPECT_FALSE(trap.decode(c.second, from("127.0.0.1"), &why)) << c.first;
        // A refusal has to give a reason in each case; its wording is pinned just for the two
        // below.
        EXPECT_FALSE(why.empty()) << c.first;
        if (c.first == "a request") {
            EXPECT_EQ(why, "not a trap or inform");
        }
        if (c.first == "version 3") {
            EXPECT_EQ(why, "SNMP version 3 is not accepted");
        }
    }
}

// Damage may leave a datagram that still decodes, so neither result counts as an error; a record
// that does come out must keep its bounds.
TEST(TrapDecode, DamagedDatagramsNeverCrash) {
    // Run under the sanitizer build, any read out of bounds fails this.
    std::mt19937 random(7);
    for (const char* hex : {kV2cLinkUp, kV1Enterprise, kV1Generic, kInform}) {
        const auto good = bytes(hex);
        // The constant seed makes the 4 * 2000 = 8000 datagrams the same on each run of a build,
        // so a failure can be repeated.
        for (int round = 0; round < 2000; ++round) {
            auto damaged = good;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f) {
                // Positions can repeat and the new octet can equal the old one, so a round changes
                // at most four octets and possibly none.
                damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
            }
            trellproto::DecodedTrap trap;
            std::string why;
            if (trap.decode(damaged, from("127.0.0.1"), &why)) {
                const TrapRecord& r = *trap.record();
                EXPECT_LE(r.trap.len, 16u);
                // Length and pointer must agree: an empty community has a null stream, any other a
                // real one.
                EXPECT_EQ(r.community.length > 0, r.community.stream != nullptr);
            }
        }
    }
}

}  // namespace

// The fleet's target list and its shards.
#include "platform/trell/collect/targets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Checks trell::parse_targets, parse_shard, fnv1a64 and shard_of, mostly through tables of small
// texts. A Good row gives the targets expected in full, while a Bad row gives only how the error
// text must begin. The shard tests build their lists directly, without the parser, and work out
// each target's shard again as a hash remainder, so they pin which shard a target goes to as well
// as how many it gets. The tests share no state and may run in any order.
struct Good {
    std::string text;
    // The braces in the rows follow the order agent, name, community_file, line, security_file.
    // The line is a number that counts from 1.
    std::vector<trell::Target> want;
};

TEST(Targets, ListsThatParse) {
    const std::vector<Good> cases = {
        {"", {}},
        {"# only a comment\n\n   \n", {}},
        {"192.0.2.10\n", {{"192.0.2.10", "", "", 1, ""}}},
        {"\n\nudp:array1:1161 name=a1\n", {{"udp:array1:1161", "a1", "", 3, ""}}},
        {"array2:161 community-file=/etc/c name=b  # the second\n",
         {{"array2:161", "b", "/etc/c", 1, ""}}},
        {"udp6:[::1]:1161\n[fe80::1]\nudp6:::1\n",
         {{"udp6:[::1]:1161", "", "", 1, ""},
          {"[fe80::1]", "", "", 2, ""},
          {"udp6:::1", "", "", 3, ""}}},
        {"udpv6:[::1]:161\ntcpv6:[::1]:1161\nudpipv6:[::1]\n",
         {{"udpv6:[::1]:161", "", "", 1, ""},
          {"tcpv6:[::1]:1161", "", "", 2, ""},
          {"udpipv6:[::1]", "", "", 3, ""}}},
        {"h1\r\nh2 name=x\r\n", {{"h1", "", "", 1, ""}, {"h2", "x", "", 2, ""}}},
        {"a name=same\nb name=other\n", {{"a", "same", "", 1, ""}, {"b", "other", "", 2, ""}}},
        {"a name=" + std::string(trell::kTargetNameLimit, 'n') + "\n",
         {{"a", std::string(trell::kTargetNameLimit, 'n'), "", 1, ""}}},
        // An SNMPv3 target names its security file.
        {"a security-file=/etc/trell/a.sec name=x\nb community-file=/c\n",
         {{"a", "x", "", 1, "/etc/trell/a.sec"}, {"b", "", "/c", 2, ""}}},
    };
    for (const auto& c : cases) {
        std::vector<trell::Target> got;
        std::string error;
        ASSERT_TRUE(trell::parse_targets(c.text, &got, &error)) << c.text << ": " << error;
        // The sizes must agree before the loop below, which indexes want by got's size; a longer
        // got would read past the end of want.
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].agent, c.want[i].agent) << c.text;
            EXPECT_EQ(got[i].name, c.want[i].name) << c.text;
            EXPECT_EQ(got[i].community_file, c.want[i].community_file) << c.text;
            EXPECT_EQ(got[i].line, c.want[i].line) << c.text;
            EXPECT_EQ(got[i].security_file, c.want[i].security_file) << c.text;
        }
    }
}

struct Bad {
    std::string text;
    const char* error_start;  // the message begins with the line number
};

TEST(Targets, MalformedLinesAreNamedByNumber) {
    const std::vector<Bad> cases = {
        {"name=x\n", "line 1: "},
        {"ok1\n\nok2 label=x\n", "line 3: unknown field label=x"},
        {"ok1\nok2 name\n", "line 2: unknown field name "},
        {"ok1 name=\n", "line 1: name= needs a value"},
        {"ok1 name=a name=b\n", "line 1: name= given twice"},
        {"ok1 community-file=x community-file=y\n", "line 1: community-file= given twice"},
        {"ok1 security-file=x security-file=y\n", "line 1: security-file= given twice"},
        {"ok1 security-file=\n", "line 1: security-file= needs a value"},
        // An SNMPv3 target sends no community.
        {"ok1\nok2 security-file=s community-file=c\n",
         "line 2: community-file= and security-file= exclude each other"},
        {"# c\nh:0\n", "line 2: bad port in agent h:0"},
        {"h:65536\n", "line 1: bad port in agent h:65536"},
        {"h:port\n", "line 1: bad port"},
        {"udp:\n", "line 1: no host in agent udp:"},
        {"[::1\n", "line 1: unclosed ["},
        {"[::1]x\n", "line 1: bad port"},
        {"udpv6:[::1\n", "line 1: unclosed [ in agent udpv6:[::1"},
        {"udpv6:[::1]:0\n", "line 1: bad port in agent udpv6:[::1]:0"},
        {"udpv6:\n", "line 1: no host in agent udpv6:"},
        {"fe80::1\n", "line 1: agent fe80::1: an IPv6 address goes in brackets"},
        {"udp:[::1]:161\n",
         "line 1: agent udp:[::1]:161: udp: and tcp: are IPv4 only; an IPv6 address takes udp6:"},
        {"a\nb\na\n", "line 3: a is already listed"},
        {"a name=n\nb name=n\n", "line 2: n is already listed"},
        // The module takes C texts: a NUL would cut the agent short.
        {"ok\n127.0.0.1\0x:21161\n"s, "line 2: a NUL byte in the line"},
        {"127.0.0.1 name=a\0b\n"s, "line 1: a NUL byte in the line"},
        {"# a comment\0\n"s, "line 1: a NUL byte in the line"},
        // The name is part of file names: at most kTargetNameLimit octets.
        {"ok\na name=" + std::string(trell::kTargetNameLimit + 1, 'n') + "\n",
         "line 2: name= is longer than 200 octets"},
        {"a name=" + std::string(300, 'n') + "\n", "line 1: name= is longer than 200 octets"},
    };
    for (const auto& c : cases) {
        // The list starts with one target, so a failed parse that cleared it or added the lines
        // before the bad one would show in the size check below.
        std::vector<trell::Target> got = {{"before", "", "", 9, ""}};
        std::string error;
        EXPECT_FALSE(trell::parse_targets(c.text, &got, &error)) << c.text;
        // rfind with position 0 can match only at the very start, so this is a prefix test; text
        // found further on does not count.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.text << " gave: " << error;
        EXPECT_EQ(got.size(), 1u) << c.text << ": the list is unchanged on an error";
    }
}

// A target's shard is its hash modulo the shard count, so a hash that gave other values would move
// targets between shards.
TEST(Targets, Fnv1a64KnownValues) {
    // The published FNV-1a 64 values of these texts.
    EXPECT_EQ(trell::fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(trell::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(trell::fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(Targets, ShardTexts) {
    // The index must be below the count, and the count runs from 1 to 65536: 3/4 passes and 4/4
    // fails, 0/65536 passes and 0/65537 fails.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"0/1", true},  {"3/4", true},     {"4/4", false},     {"0/0", false},
        {"1", false},   {"/2", false},     {"1/", false},      {"-1/2", false},
        {"a/b", false}, {"0/65536", true}, {"0/65537", false}, {"1/2/3", false},
    };
    for (const auto& [text, ok] : cases) {
        unsigned i = 99, n = 99;
        EXPECT_EQ(trell::parse_shard(text, &i, &n), ok) << text;
    }
}

TEST(Targets, ShardsAreDisjointAndCoverTheList) {
    std::vector<trell::Target> all;
    for (int i = 0; i < 500; ++i)
        all.push_back({"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":161",
                       "", "", i + 1, ""});
    for (const unsigned n : {1u, 2u, 3u, 7u, 16u}) {
        // A multiset keeps repeats, so a target held by two shards raises both the total and its
        // own count; a set would hide it.
        std::multiset<std::string> seen;
        std::size_t biggest = 0;
        for (unsigned i = 0; i < n; ++i) {
            const auto kept = trell::shard_of(all, i, n);
            biggest = std::max(biggest, kept.size());
            for (const auto& t : kept) {
                EXPECT_EQ(trell::fnv1a64(t.agent) % n, i) << t.agent;  // no name: the agent
                seen.insert(t.agent);
            }
        }
        EXPECT_EQ(seen.size(), all.size()) << n << " shards";
        for (const auto& t : all) EXPECT_EQ(seen.count(t.agent), 1u) << t.agent << " in " << n;
        // Spread: no shard holds more than twice its share.
        EXPECT_LE(biggest, 2 * all.size() / n + 1) << n << " shards";
    }
}

TEST(Targets, NamedTargetsAreShardedByName) {
    // Many names behind one address still spread.
    std::vector<trell::Target> all;
    // All 64 targets have the same agent, so a hash of the agent would put them all in one shard.
    for (int i = 0; i < 64; ++i)
        all.push_back({"127.0.0.1:1161", "a" + std::to_string(i), "", i, ""});
    std::size_t total = 0, used = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const auto kept = trell::shard_of(all, i, 4);
        for (const auto& t : kept) EXPECT_EQ(trell::fnv1a64(t.name) % 4, i) << t.name;
        total += kept.size();
        // Counts the shards that got at least one target; all four must, where sharding by address
        // would fill just one.
        used += kept.empty() ? 0 : 1;
    }
    EXPECT_EQ(total, all.size());
    EXPECT_EQ(used, 4u);
}

}  // namespace

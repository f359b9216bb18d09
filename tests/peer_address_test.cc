// Peer addresses in net-snmp's transport forms, as agents (sessions and
// target lists) and as listening addresses (the trap receiver) read them.
#include "platform/trellproto/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/trell/listen/trap_receiver.h"

namespace {

using trellproto::PeerAddress;
using trellproto::PeerForm;
using trellproto::PeerProblem;
using Family = PeerAddress::Family;
using Transport = PeerAddress::Transport;

// Checks three layers that read peer addresses. The general parser takes a text and a form, agent
// or listener, and gives either the parts or a problem with its words; the trap receiver's reading
// narrows that to numeric UDP addresses; and the last function turns a numeric host and port into
// a socket address. The tests are tables of texts and expected results, so a new form is a new
// row. The same text may appear with different results, since its meaning depends on the form or
// the layer.
struct Case {
    const char* text;
    bool listener;  // read as a listening address, else as an agent
    // None marks a text that must be accepted; only then are the fields below compared.
    PeerProblem problem;
    // What is read when there is no problem.
    Transport transport;
    // Set by a prefix such as udp6: or tcpv6:, not by the address. "[::1]:161" is IPv6 with this
    // false, and "udp6:host6:1161" is a name with it true.
    bool ipv6_transport;
    Family family;
    // The host without its brackets, but with a zone such as %eth0 kept.
    const char* host;
    // When the text gives no port this is 161 for an agent and 162 for a listener.
    int port;
};

// A text refused with `problem`.
Case refused(const char* text, bool listener, PeerProblem problem) {
    // The values after the problem only fill the struct; the loop skips them for a refused text.
    return Case{text, listener, problem, Transport::Udp, false, Family::Name, "", 0};
}

// Short names that keep each table row on one line.
constexpr Transport U = Transport::Udp;
constexpr Transport T = Transport::Tcp;
constexpr PeerProblem OK = PeerProblem::None;

TEST(PeerAddress, EveryFormAsAgentOrListener) {
    // Some rows pin down unclear colons. In "udpv6:fe80::1:2" the whole rest is the host and the
    // port stays 161, while in "udp6:fe80::1%eth0:1161" the number after the zone is the port.
    // "udp6:::1:99999" is refused for its port. Digits alone are a host for an agent but a port
    // for a listener. An empty zone, "fe80::1%", makes the host count as a name.
    const std::vector<Case> cases = {
        // Agents: host, host:port, each transport, IPv4 and IPv6.
        {"array1", false, OK, U, false, Family::Name, "array1", 161},
        {"array1:1161", false, OK, U, false, Family::Name, "array1", 1161},
        {"192.0.2.10", false, OK, U, false, Family::Ipv4, "192.0.2.10", 161},
        {"192.0.2.10:1161", false, OK, U, false, Family::Ipv4, "192.0.2.10", 1161},
        {"udp:192.0.2.10:1161", false, OK, U, false, Family::Ipv4, "192.0.2.10", 1161},
        {"tcp:array1:1161", false, OK, T, false, Family::Name, "array1", 1161},
        {"tcp:array1", false, OK, T, false, Family::Name, "array1", 161},
        {"[::1]", false, OK, U, false, Family::Ipv6, "::1", 161},
        {"[::1]:161", false, OK, U, false, Family::Ipv6, "::1", 161},
        {"[fe80::1]:1161", false, OK, U, false, Family::Ipv6, "fe80::1", 1161},
        {"udp6:[::1]:1161", false, OK, U, true, Family::Ipv6, "::1", 1161},
        {"udpv6:[::1]:161", false, OK, U, true, Family::Ipv6, "::1", 161},
        {"udpipv6:[::1]:161", false, OK, U, true, Family::Ipv6, "::1", 161},
        {"tcp6:[::1]:1161", false, OK, T, true, Family::Ipv6, "::1", 1161},
        {"tcpv6:[::1]", false, OK, T, true, Family::Ipv6, "::1", 161},
        {"tcpipv6:[::1]:2", false, OK, T, true, Family::Ipv6, "::1", 2},
        {"udp6:::1", false, OK, U, true, Family::Ipv6, "::1", 161},
        {"udpv6:fe80::1:2", false, OK, U, true, Family::Ipv6, "fe80::1:2", 161},
        refused("udp6:::1:99999", false, PeerProblem::BadPort),
        {"udp6:host6:1161", false, OK, U, true, Family::Name, "host6", 1161},
        {"1161", false, OK, U, false, Family::Name, "1161", 161},  // digits alone: a host
        {"h:01161", false, OK, U, false, Family::Name, "h", 1161},
        {"UDP:array1:1161", false, OK, U, false, Family::Name, "array1", 1161},
        {"Udp6:[::1]:1161", false, OK, U, true, Family::Ipv6, "::1", 1161},
        {"TCP:array1", false, OK, T, false, Family::Name, "array1", 161},
        {"udp6:fe80::1%eth0", false, OK, U, true, Family::Ipv6, "fe80::1%eth0", 161},
        {"udp6:fe80::1%eth0:1161", false, OK, U, true, Family::Ipv6, "fe80::1%eth0", 1161},
        {"[fe80::1%eth0]:1161", false, OK, U, false, Family::Ipv6, "fe80::1%eth0", 1161},
        {"[fe80::1%]:1161", false, OK, U, false, Family::Name, "fe80::1%", 1161},
        // Agents that are not.
        refused("", false, PeerProblem::NoHost),
        refused("udp:", false, PeerProblem::NoHost),
        refused("udpv6:", false, PeerProblem::NoHost),
        refused(":161", false, PeerProblem::NoHost),
        refused("[]:161", false, PeerProblem::NoHost),
        refused("[::1", false, PeerProblem::Unclosed),
        refused("udp6:[::1:161", false, PeerProblem::Unclosed),
        refused("[::1]x", false, PeerProblem::AfterBracket),
        refused("[::1]161", false, PeerProblem::AfterBracket),
        refused("h:0", false, PeerProblem::BadPort),
        refused("h:65536", false, PeerProblem::BadPort),
        refused("h:port", false, PeerProblem::BadPort),
        refused("h:", false, PeerProblem::BadPort),
        refused("h:-1", false, PeerProblem::BadPort),
        refused("h:1234567890", false, PeerProblem::BadPort),
        refused("[::1]:", false, PeerProblem::BadPort),
        refused("[::1]:70000", false, PeerProblem::BadPort),
        refused("fe80::1", false, PeerProblem::UnbracketedIpv6),
        refused("::1:161", false, PeerProblem::UnbracketedIpv6),
        refused("udp:fe80::1", false, PeerProblem::UnbracketedIpv6),
        refused("udp:[::1]:161", false, PeerProblem::Ipv6OnIpv4),
        refused("UDP:[::1]", false, PeerProblem::Ipv6OnIpv4),
        refused("tcp:[fe80::1%eth0]:1161", false, PeerProblem::Ipv6OnIpv4),
        // Listening addresses: a port alone is every interface, 162 by
        // default, a bare IPv6 address is taken.
        {"1162", true, OK, U, false, Family::Ipv4, "0.0.0.0", 1162},
        {"udp:1162", true, OK, U, false, Family::Ipv4, "0.0.0.0", 1162},
        {"udp6:1162", true, OK, U, true, Family::Ipv6, "::", 1162},
        {"udpv6:1162", true, OK, U, true, Family::Ipv6, "::", 1162},
        {"127.0.0.1", true, OK, U, false, Family::Ipv4, "127.0.0.1", 162},
        {"udp:0.0.0.0:1162", true, OK, U, false, Family::Ipv4, "0.0.0.0", 1162},
        {"udp6:[::]:1162", true, OK, U, true, Family::Ipv6, "::", 1162},
        {"[::1]:1162", true, OK, U, false, Family::Ipv6, "::1", 1162},
        {"::1", true, OK, U, false, Family::Ipv6, "::1", 162},
        {"udp6:127.0.0.1:1162", true, OK, U, true, Family::Ipv4, "127.0.0.1", 1162},
        {"tcp:162", true, OK, T, false, Family::Ipv4, "0.0.0.0", 162},
        {"udp:host.example:162", true, OK, U, false, Family::Name, "host.example", 162},
        refused("99999", true, PeerProblem::BadPort),
        refused("udp:0.0.0.0:99999", true, PeerProblem::BadPort),
        refused("[::1", true, PeerProblem::Unclosed),
        refused("[::1]x", true, PeerProblem::AfterBracket),
        refused("udp:", true, PeerProblem::NoHost),
        refused("udp:[::]:1162", true, PeerProblem::Ipv6OnIpv4),
        refused("udp:::1", true, PeerProblem::Ipv6OnIpv4),
    };
    for (const auto& c : cases) {
        const std::string label =
            std::string(c.listener ? "listener " : "agent ") + "\"" + c.text + "\"";
        // Declared inside the loop, so parts left from an earlier row can't satisfy the checks.
        PeerAddress got;
        std::string error;
        PeerProblem problem = PeerProblem::None;
        // The form decides how a bare number or an unbracketed IPv6 address is read: "::1" is a
        // listener's host, while an agent must write "[::1]".
        const PeerForm form = c.listener ? PeerForm::listener() : PeerForm::agent();
        const bool ok = trellproto::parse_peer_address(c.text, form, &got, &error, &problem);
        EXPECT_EQ(ok, c.problem == OK) << label << ": " << error;
        // Compared on success too, where it must still be None.
        EXPECT_EQ(problem, c.problem) << label;
        if (!ok) {
            // The message is the text exactly as given, a colon and a space, then the words for
            // the problem: "h:0" gives "h:0: " and the bad port words.
            EXPECT_EQ(error, std::string(c.text) + ": " + trellproto::problem_text(c.problem))
                << label;
            // The message must stay on a single line.
            EXPECT_EQ(error.find('\n'), std::string::npos) << label;
            continue;
        }
        // Success must leave the error text empty.
        EXPECT_EQ(error, "") << label;
        EXPECT_EQ(got.transport, c.transport) << label;
        EXPECT_EQ(got.ipv6_transport, c.ipv6_transport) << label;
        EXPECT_EQ(got.family, c.family) << label;
        EXPECT_EQ(got.host, c.host) << label;
        EXPECT_EQ(got.port, c.port) << label;
    }
}

TEST(PeerAddress, EveryProblemHasItsWords) {
    // The list is written by hand, so a new problem value is checked only once it is added here.
    for (const auto p :
         {PeerProblem::NoHost, PeerProblem::Unclosed, PeerProblem::AfterBracket,
          PeerProblem::BadPort, PeerProblem::UnbracketedIpv6, PeerProblem::Ipv6OnIpv4}) {
        // The cast lets a failure print the value as a number.
        EXPECT_STRNE(trellproto::problem_text(p), "") << static_cast<int>(p);
    }
    // None has empty words rather than a null pointer, which EXPECT_STREQ would tell apart from
    // "".
    EXPECT_STREQ(trellproto::problem_text(PeerProblem::None), "");
}

// The receiver's reading on top of the parser: UDP only, numeric only, and
// its own words for each fault.
TEST(PeerAddress, TheReceiversListenAddresses) {
    const struct {
        const char* text;
        const char* host;  // null: refused with `why`
        int port;
        // The full message, compared word for word, so a change in the parser's wording for a
        // shared problem also has to be made here.
        const char* why;
    } cases[] = {
        {"udp:162", "0.0.0.0", 162, ""},
        {"udp6:[::]:1162", "::", 1162, ""},
        {"udpv6:[::1]:1162", "::1", 1162, ""},
        {"udpipv6:1162", "::", 1162, ""},
        {"[::1]:1162", "::1", 1162, ""},
        {"127.0.0.1", "127.0.0.1", 162, ""},
        {"::1", "::1", 162, ""},
        {"tcp:162", nullptr, 0, "tcp:162: traps are received over UDP only"},
        {"tcp6:[::1]:162", nullptr, 0, "tcp6:[::1]:162: traps are received over UDP only"},
        {"udp:host.example:162", nullptr, 0,
         "udp:host.example:162: not a numeric IPv4 or IPv6 address"},
        {"udp:0.0.0.0:99999", nullptr, 0,
         "udp:0.0.0.0:99999: the port must be a number from 1 to 65535"},
        {"udp6:127.0.0.1:1162", nullptr, 0, "udp6:127.0.0.1:1162: not a numeric IPv6 address"},
        {"udp6:[fe80::1%eth0]:1162", nullptr, 0,
         "udp6:[fe80::1%eth0]:1162: not a numeric IPv6 address"},
        {"UDP:1162", "0.0.0.0", 1162, ""},
        {"[::1", nullptr, 0, "[::1: no closing ]"},
        {"[::1]x", nullptr, 0, "[::1]x: expected :PORT after ]"},
        {"udp:", nullptr, 0, "udp:: not a numeric IPv4 or IPv6 address"},
        {"udp6:", nullptr, 0, "udp6:: not a numeric IPv6 address"},
        {":162", nullptr, 0, ":162: not a numeric IPv4 or IPv6 address"},
        {"udp:[::1]:1162", nullptr, 0,
         "udp:[::1]:1162: udp: and tcp: are IPv4 only; an IPv6 address takes udp6: or tcp6:, "
         "udp6:[::1]:161"},
    };
    for (const auto& c : cases) {
        trell::ListenAddress got;
        std::string why;
        const bool ok = trell::parse_listen_address(c.text, &got, &why);
        EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << why;
        // The host and port are compared only on success; a refusal is judged by its message
        // alone.
        if (ok) {
            EXPECT_EQ(got.host, c.host) << c.text;
            EXPECT_EQ(got.port, c.port) << c.text;
        } else {
            EXPECT_EQ(why, c.why) << c.text;
        }
    }
}

// The socket address the receiver and the metrics server bind: a numeric
// address of either family, its port in network order, nothing else.
TEST(PeerAddress, NumericSocketAddresses) {
    const struct {
        const char* host;
        int port;
        int family;  // AF_UNSPEC: refused
        // The size of the structure for the family, as bind needs it; 0 when refused.
        socklen_t length;
    } cases[] = {
        {"127.0.0.1", 162, AF_INET, sizeof(sockaddr_in)},
        {"0.0.0.0", 65535, AF_INET, sizeof(sockaddr_in)},
        {"::1", 1162, AF_INET6, sizeof(sockaddr_in6)},
        {"::", 1, AF_INET6, sizeof(sockaddr_in6)},
        {"::ffff:10.0.0.1", 9100, AF_INET6, sizeof(sockaddr_in6)},
        {"host.example", 162, AF_UNSPEC, 0},
        {"[::1]", 162, AF_UNSPEC, 0},
        {"fe80::1%eth0", 162, AF_UNSPEC, 0},
        {"", 162, AF_UNSPEC, 0},
        {"127.0.0.1:162", 162, AF_UNSPEC, 0},
    };
    for (const auto& c : cases) {
        // Left unset, and the length starts at 99, so the checks below pass for a refused host
        // only if the function itself writes AF_UNSPEC and 0.
        sockaddr_storage got;
        socklen_t length = 99;
        const bool ok = trellproto::numeric_socket_address(c.host, c.port, &got, &length);
        EXPECT_EQ(ok, c.family != AF_UNSPEC) << c.host;
        EXPECT_EQ(got.ss_family, c.family) << c.host;
        EXPECT_EQ(length, c.length) << c.host;
        // INET6_ADDRSTRLEN is large enough for the text of either family.
        char text[INET6_ADDRSTRLEN] = "";
        if (c.family == AF_INET) {
            // The storage is viewed as the structure that matches its family, so this must follow
            // the choice on c.family.
            const auto& a = reinterpret_cast<const sockaddr_in&>(got);
            // The port is stored in network order, so it is turned back before the comparison.
            EXPECT_EQ(ntohs(a.sin_port), c.port) << c.host;
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            // The address is turned back into text and must equal the input. This works only for
            // hosts written the way inet_ntop prints them: a row with "0:0:0:0:0:0:0:1" would come
            // back as "::1" and fail.
            EXPECT_STREQ(text, c.host);
        } else if (c.family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(got);
            EXPECT_EQ(ntohs(a.sin6_port), c.port) << c.host;
            // No zone is accepted in the host, so the scope must be zero rather than leftover
            // bytes of the storage.
            EXPECT_EQ(a.sin6_scope_id, 0u) << c.host;
            inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
            EXPECT_STREQ(text, c.host);
        }
    }
}

}  // namespace

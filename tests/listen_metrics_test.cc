// The metrics of trell listen: malformed datagrams counted under the
// decoder's real reasons, the exposition as Prometheus's linter reads it,
// the addresses --metrics takes, the process figures and the server's
// refusal of an address in use.
#include "platform/trell/listen/listen_metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/trell/listen/process_metrics.h"
#include "platform/trell/metrics_http.h"
#include "platform/trellproto/notification.h"
#include "tests/ber_builder.h"

namespace {

using ber::Bytes;
using ber::join;
using ber::tlv;

// A message of `version` with community "public" around `pdu`.
Bytes message(unsigned char version, const Bytes& pdu) {
    // The version is the number on the wire, not the name: 0 is v1, 1 is v2c and 3 is v3. The tags
    // are BER's: 0x30 a sequence, 0x02 an integer, 0x04 an octet string.
    return tlv(0x30, join({tlv(0x02, {version}), tlv(0x04, {'p', 'u', 'b', 'l', 'i', 'c'}), pdu}));
}

// A PDU of `tag` with request id 1 and `bindings`.
Bytes pdu(unsigned char tag, const Bytes& bindings) {
    // The two zeros are the error status and error index. The tag selects the kind of PDU: 0xA0 is
    // a GetRequest, 0xA7 an SNMPv2 trap. `bindings` is the content of the list, which gets its own
    // sequence header here.
    return tlv(tag, join({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, bindings)}));
}

// sysUpTime.0 = 1 and snmpTrapOID.0 = coldStart, the bindings that lead a
// v2c notification.
const Bytes kUptime = tlv(0x30, join({tlv(0x06, {0x2b, 6, 1, 2, 1, 1, 3, 0}), tlv(0x43, {1})}));
// 0x2b packs the first two arcs of the OID, 1.3, as 1 * 40 + 3 = 43.
const Bytes kTrapOid = tlv(0x30, join({tlv(0x06, {0x2b, 6, 1, 6, 3, 1, 1, 4, 1, 0}),
                                       tlv(0x06, {0x2b, 6, 1, 6, 3, 1, 1, 5, 1})}));
// The order matters twice: a v2c notification must begin with sysUpTime.0 and then snmpTrapOID.0,
// and this constant must stay below the two it is built from, as they are initialized in the order
// they are defined.
const Bytes kLeading = join({kUptime, kTrapOid});

// An IPv4 address in the family-neutral type that decode takes; the port stays 0.
sockaddr_storage loopback() {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

// Each datagram goes through the real decoder and the decoder's own message goes to
// malformed_reason, so rewording a message in one without the other shows up here.
TEST(ListenMetrics, CountsMalformedDatagramsUnderTheDecodersReasons) {
    // The last case announces an integer of 5 octets and supplies one. The case led by
    // snmpTrapOID.0 has that binding, but not sysUpTime.0 before it, and so counts as having no
    // trap OID.
    const struct {
        const char* label;
        Bytes datagram;
        const char* reason;
    } cases[] = {
        {"text", {'h', 'e', 'l', 'l', 'o'}, "not_snmp"},
        {"version 3", message(3, pdu(0xA7, kLeading)), "version"},
        {"a v2c GetRequest", message(1, pdu(0xA0, kLeading)), "not_a_trap"},
        {"a v1 GetRequest", message(0, pdu(0xA0, {})), "not_a_trap"},
        {"a v2c trap without bindings", message(1, pdu(0xA7, {})), "no_trap_oid"},
        {"a v2c trap led by snmpTrapOID.0", message(1, pdu(0xA7, kTrapOid)), "no_trap_oid"},
        {"a PDU cut inside", message(1, tlv(0xA7, {0x02, 0x05, 1})), "pdu"},
    };
    for (const auto& c : cases) {
        trellproto::DecodedTrap trap;
        std::string why;
        ASSERT_FALSE(trap.decode(c.datagram, loopback(), &why)) << c.label;
        EXPECT_STREQ(trell::malformed_reason(why), c.reason) << c.label << ": " << why;
    }
    // The good one decodes: the datagrams above differ from a trap only
    // where their label says.
    trellproto::DecodedTrap trap;
    std::string why;
    EXPECT_TRUE(trap.decode(message(1, pdu(0xA7, kLeading)), loopback(), &why)) << why;
    // A message that matches nothing known is still counted, under "other".
    EXPECT_STREQ(trell::malformed_reason("something new"), "other");
}

// The value of the sample `line` starts with in `text`, or -1.
double sample(const std::string& text, const std::string& line) {
    // The leading newline ties the match to the start of a line, so the name inside a HELP or TYPE
    // comment is not taken for a sample. The space after it keeps a name from matching a longer
    // one that begins the same way.
    const std::size_t at = text.find("\n" + line + " ");
    if (at == std::string::npos) return -1;
    // The 2 covers that newline and that space; stod then stops at the end of the number.
    return std::stod(text.substr(at + line.size() + 2));
}

// The community figure is not handed over but derived: all rejections less those over SNMPv3, here
// 10 - (1 + 2 + 0 + 1 + 3 + 0) = 3.
TEST(ListenMetrics, SnmpV3RejectionsHaveALabelEachBesideTheCommunity) {
    trell::ListenMetrics metrics(10);
    trell::ReceiverHooks hooks;
    // Connects the metrics to the hooks; the calls to live and malformed below reach text() by
    // this route, so it has to come first.
    metrics.watch(&hooks);
    trell::ReceiverCounts c;
    c.rejected = 10;  // 3 by community, 7 over SNMPv3
    // The counts stand in the order of the labels expected below, from unknown_user to
    // security_level.
    c.usm_rejected = {1, 2, 0, 1, 3, 0};
    c.discoveries = 4;
    hooks.live(c);
    hooks.malformed("malformed SNMPv3 message");
    const std::string text = metrics.text();
    const struct {
        const char* line;
        double value;
    } cases[] = {
        {"trell_listen_traps_rejected_total{reason=\"community\"}", 3},
        {"trell_listen_traps_rejected_total{reason=\"unknown_user\"}", 1},
        {"trell_listen_traps_rejected_total{reason=\"wrong_digest\"}", 2},
        {"trell_listen_traps_rejected_total{reason=\"time_window\"}", 0},
        {"trell_listen_traps_rejected_total{reason=\"undecryptable\"}", 1},
        {"trell_listen_traps_rejected_total{reason=\"unknown_engine_id\"}", 3},
        {"trell_listen_traps_rejected_total{reason=\"security_level\"}", 0},
        {"trell_listen_engine_discoveries_total", 4},
        {"trell_listen_datagrams_malformed_total{reason=\"v3\"}", 1},
        {"trell_listen_datagrams_malformed_total{reason=\"other\"}", 0},
    };
    // sample gives -1 for a missing line, so a row expecting 0 also proves that the label is
    // exposed before anything was counted under it.
    for (const auto& k : cases) EXPECT_EQ(sample(text, k.line), k.value) << k.line << "\n" << text;
}

// Plays the receiver by calling the hooks directly, then checks the text sample by sample and
// hands it to promtool, which judges the format as a whole.
TEST(ListenMetrics, ServesTheLastCountsAndPassesPromtool) {
    trell::ListenMetrics metrics(500);
    trell::ReceiverHooks hooks;
    metrics.watch(&hooks);
    trell::ReceiverCounts c;
    // The ten counts are all different, so two samples exchanged by mistake cannot both pass.
    c.received = 41;
    c.handed = 30;
    c.rejected = 4;
    c.queue_dropped = 2;
    c.kernel_dropped = 3;
    c.informs = 5;
    c.unacknowledged = 1;
    c.unknown = 6;
    c.refused = 7;
    c.queued = 9;
    hooks.live(c);
    // Two messages naming different versions fall under the one reason "version", which therefore
    // reaches 2, while "not a trap" has its own.
    hooks.malformed("SNMP version 3 is not accepted");
    hooks.malformed("SNMP version 2 is not accepted");
    hooks.malformed("not a trap");
    const std::string text = metrics.text();
    const struct {
        const char* line;
        double value;
    } cases[] = {
        {"trell_listen_traps_received_total", 41},
        {"trell_listen_traps_handed_total", 30},
        {"trell_listen_traps_rejected_total{reason=\"community\"}", 4},
        {"trell_listen_datagrams_dropped_total{reason=\"queue\"}", 2},
        {"trell_listen_datagrams_dropped_total{reason=\"kernel\"}", 3},
        {"trell_listen_informs_acknowledged_total", 5},
        {"trell_listen_informs_unacknowledged_total", 1},
        {"trell_listen_traps_unknown_total", 6},
        {"trell_listen_traps_refused_total", 7},
        {"trell_listen_datagrams_malformed_total{reason=\"version\"}", 2},
        {"trell_listen_datagrams_malformed_total{reason=\"not_a_trap\"}", 1},
        {"trell_listen_datagrams_malformed_total{reason=\"binding\"}", 0},
        {"trell_listen_queue_depth", 9},
        {"trell_listen_queue_capacity", 500},
        {"trell_listen_commit_latency_seconds_count", 0},
    };
    for (const auto& k : cases) EXPECT_EQ(sample(text, k.line), k.value) << k.line << "\n" << text;
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0) << text;
    // Standard input, output and error are normally open already, which makes at least three.
    EXPECT_GT(sample(text, "process_open_fds"), 2) << text;

    // A later call replaces the counts.
    c.received = 50;
    // live passes totals, not increments: the sample becomes 50, not 41 + 50.
    hooks.live(c);
    EXPECT_EQ(sample(metrics.text(), "trell_listen_traps_received_total"), 50);

    const std::string path = ::testing::TempDir() + "listen_metrics.prom";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // promtool reads the metrics from standard input, and what it prints goes to a file beside
    // them. Its exit status is the result: it is not zero when the text cannot be parsed or the
    // linter objects.
    const std::string command =
        std::string(TRELL_PROMTOOL) + " check metrics < " + path + " > " + path + ".out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "promtool on\n" << text;
}

// Without a port, 9162 is used. Brackets separate an IPv6 address from its port, so a bare ::1 is
// all host. Refused are host names, UDP prefixes in either case, ports outside 1 to 65535, an
// unclosed bracket, an IPv6 zone, and an IPv4 address under tcp6.
TEST(MetricsAddress, TakesNumericTcpAddressesOnly) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9100", true, "127.0.0.1", 9100},
        {"127.0.0.1", true, "127.0.0.1", 9162},
        {"[::1]:9162", true, "::1", 9162},
        {"::1", true, "::1", 9162},
        {"tcp:0.0.0.0:8080", true, "0.0.0.0", 8080},
        {"tcp6:[::]:8080", true, "::", 8080},
        {"localhost:9162", false, "", 0},
        {"udp:127.0.0.1:9162", false, "", 0},
        {"UDP6:[::1]:9162", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"[::1", false, "", 0},
        {"[fe80::1%lo]:9162", false, "", 0},
        {"tcp6:127.0.0.1:9162", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        trell::metrics::HttpAddress a;
        std::string why;
        const bool ok = trell::metrics::parse_http_address(c.text, &a, &why);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << why;
        if (ok && c.ok) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        } else if (!c.ok) {
            // A refusal must say something, but the wording is left open.
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

// Occupies a port with a listening socket of its own and expects start to return null with the
// system's reason. The socket stays open until after the check, or the address would be free
// again.
TEST(MetricsServer, RefusesAnAddressInUse) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and the test does not depend on any
    // fixed port being unused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof a;
    // Fetches the port the kernel chose; it is in network byte order, hence the ntohs below.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    trell::metrics::HttpAddress where{"127.0.0.1", ntohs(a.sin_port)};
    std::string why;
    EXPECT_EQ(trell::metrics::MetricsServer::start(
                  where, [] { return std::string(); }, &why),
              nullptr);
    EXPECT_EQ(why, "cannot serve metrics on " + where.text() + ": Address already in use");
    close(fd);
}

// The command name may itself hold spaces and parentheses, so fields can be counted only from the
// last closing one: in "42 (a) b (c)", stopping at the first would take "b" for the state.
TEST(ProcessMetrics, ReadsAStatLineWhateverTheCommandName) {
    // pid (comm) state ppid ... utime=14 stime=15 ... starttime=22 vsize=23 rss=24
    std::string fields;
    // Counting starts at 3 because the pid and the command are fields 1 and 2. Fields the parser
    // should not use are "0", so being off by one in any figure gives a wrong value.
    for (int i = 3; i <= 52; ++i) {
        const char* v = i == 3    ? "S"
                        : i == 14 ? "250"
                        : i == 15 ? "150"
                        : i == 22 ? "1000"
                        : i == 23 ? "123456789"
                        : i == 24 ? "300"
                                  : "0";
        fields += std::string(" ") + v;
    }
    trell::metrics::ProcessFigures f;
    ASSERT_TRUE(trell::metrics::parse_process_stat("42 (a) b (c)" + fields, 1.7e9, 100, 4096, &f));
    // With 100 ticks a second, (250 + 150) / 100 is 4 s of CPU time. The start, 1000 ticks after
    // boot, is 10 s later than the boot time passed in, and the resident size is 300 pages of 4096
    // octets.
    EXPECT_DOUBLE_EQ(f.cpu_seconds, 4.0);
    EXPECT_DOUBLE_EQ(f.start_time_seconds, 1.7e9 + 10);
    EXPECT_DOUBLE_EQ(f.virtual_bytes, 123456789);
    EXPECT_DOUBLE_EQ(f.resident_bytes, 300 * 4096.0);
    EXPECT_FALSE(trell::metrics::parse_process_stat("42 (a) S 1 2", 0, 100, 4096, &f));
    EXPECT_FALSE(trell::metrics::parse_process_stat("no parenthesis", 0, 100, 4096, &f));

    // This process: started before now, within the last day.
    const auto self = trell::metrics::read_process_figures();
    ASSERT_TRUE(self.stat_read);
    const double now = static_cast<double>(std::time(nullptr));
    // time() drops the fraction of a second, so a process started within the current second could
    // seem to start just after `now`; the extra second allows for that.
    EXPECT_LE(self.start_time_seconds, now + 1);
    EXPECT_GT(self.start_time_seconds, now - 86400);
    EXPECT_GT(self.resident_bytes, 0);
}

}  // namespace

// The trap log's lines and the folding of storms: which traps are copies
// of one, and what a window reports when it closes.
#include "platform/trell/listen/trap_fold.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/store/trap_log.h"
#include "platform/trellproto/notification.h"
#include "tests/ber_builder.h"

namespace {

using ber::Bytes;
using ber::oid;
using ber::tlv;

// Builds SNMP trap datagrams octet by octet and checks what becomes of them: the key that tells
// copies apart, the JSON line written to the trap log, and the counting of copies in a window. The
// first two go through DecodedTrap, while the TrapFolder tests use plain texts as keys and need no
// datagram. With the folder, a claim that comes back First has to be settled, and that outcome
// decides what later claims of the same key get. This operator joins encoded pieces so that nested
// values read in wire order.
Bytes operator+(Bytes a, const Bytes& b) {
    return ber::join({a, b});
}

// One variable binding: a SEQUENCE (0x30) of the name as an OBJECT IDENTIFIER (6) and the value,
// which the caller passes with its own tag and length.
Bytes binding(const std::vector<unsigned>& name, const Bytes& value) {
    return tlv(0x30, tlv(6, oid(name)) + value);
}

// The last arc, 7, is the instance and stays fixed, so link_down(1, 8, 1) changes the value of
// this binding but not its name.
const std::vector<unsigned> kIfIndex = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 7};
const std::vector<unsigned> kIfLastChange = {1, 3, 6, 1, 2, 1, 2, 2, 1, 9, 7};

// A v2c linkDown: sysUpTime.0 `uptime`, ifIndex `index`, ifLastChange
// `changed` (TimeTicks).
Bytes link_down(unsigned char uptime, unsigned char index, unsigned char changed,
                const std::string& community = "public") {
    // SNMPv2 wants sysUpTime.0 first and snmpTrapOID.0 second, with the trap's own bindings after
    // them. Each number is written as a single octet, so the arguments have to stay at 127 or
    // less: BER would read 128 in one octet as negative.
    const Bytes bindings =
        binding({1, 3, 6, 1, 2, 1, 1, 3, 0}, tlv(0x43, {uptime})) +
        binding({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, tlv(6, oid({1, 3, 6, 1, 6, 3, 1, 1, 5, 3}))) +
        binding(kIfIndex, tlv(2, {index})) + binding(kIfLastChange, tlv(0x43, {changed}));
    // 0xA7 is the tag of an SNMPv2 trap PDU. The three integers before the bindings are the
    // request id, the error status and the error index.
    const Bytes pdu = tlv(0xA7, tlv(2, {1}) + tlv(2, {0}) + tlv(2, {0}) + tlv(0x30, bindings));
    // On the wire, version 1 stands for SNMPv2c, which the log line shows as "2c".
    return tlv(0x30, tlv(2, {1}) + tlv(4, Bytes(community.begin(), community.end())) + pdu);
}

sockaddr_storage source(const char* address, int port) {
    sockaddr_storage s{};
    // A colon occurs in IPv6 texts but not in dotted IPv4 ones, so it is enough to choose the
    // address family.
    if (std::string(address).find(':') != std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a.sin6_addr);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
    }
    return s;
}

std::string key_of(const Bytes& datagram, const sockaddr_storage& from) {
    trellproto::DecodedTrap trap;
    std::string why;
    // EXPECT is used because ASSERT works only in functions that return void; after a failed
    // decode the test is marked failed, but a key is still returned.
    EXPECT_TRUE(trap.decode(datagram, from, &why)) << why;
    return trell::fold_key(trap, from);
}

TEST(FoldKey, TimeStampsAndPortsAsideEveryDifferenceCounts) {
    const std::string first = key_of(link_down(1, 7, 1), source("192.0.2.1", 1000));
    const struct {
        const char* label;
        Bytes datagram;
        const char* address;
        int port;
        // Whether the key must equal that of the first datagram. Besides time stamps and the port,
        // the community is left out of the key: "secret" in place of "public" still counts as a
        // copy.
        bool same;
    } cases[] = {
        {"the same", link_down(1, 7, 1), "192.0.2.1", 1000, true},
        {"another sysUpTime", link_down(99, 7, 1), "192.0.2.1", 1000, true},
        {"another TimeTicks binding", link_down(1, 7, 55), "192.0.2.1", 1000, true},
        {"another source port", link_down(1, 7, 1), "192.0.2.1", 2000, true},
        {"another community", link_down(1, 7, 1, "secret"), "192.0.2.1", 1000, true},
        {"another binding value", link_down(1, 8, 1), "192.0.2.1", 1000, false},
        {"another sender", link_down(1, 7, 1), "192.0.2.2", 1000, false},
        {"an IPv6 sender", link_down(1, 7, 1), "2001:db8::1", 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_of(c.datagram, source(c.address, c.port)) == first, c.same) << c.label;
    }
}

TEST(TrapLogLine, EachTrapItsFields) {
    trellproto::DecodedTrap trap;
    std::string why;
    const auto from = source("2001:db8::7", 40000);
    ASSERT_TRUE(trap.decode(link_down(5, 7, 1), from, &why)) << why;
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1798085424080));
    // The entry is made once and the rows then change only document and kept, so all the other
    // fields must come out the same for each outcome.
    trell::TrapLogEntry entry = trell::trap_log_entry(trap, from, when);
    const struct {
        const char* label;
        std::string document;
        // A trap that is not kept is "refused"; a kept one is "document" when it has a document
        // name and "unknown" when that name is empty.
        bool kept;
        const char* present;  // the field the outcome adds
        const char* absent[2];
    } cases[] = {
        {"a document", "cisco-x.xml", true, "document", {"unknown", "refused"}},
        {"unknown", "", true, "unknown", {"document", "refused"}},
        {"refused", "", false, "refused", {"document", "unknown"}},
    };
    for (const auto& c : cases) {
        entry.document = c.document;
        entry.kept = c.kept;
        const std::string text = trell::trap_log_line(entry, "abc-1");
        ASSERT_EQ(text.back(), '\n') << c.label;
        const auto j = nlohmann::json::parse(text);
        EXPECT_EQ(j["id"], "abc-1") << c.label;
        // The 80 milliseconds must be padded to three digits, as .080.
        EXPECT_EQ(j["time"], "2026-12-24T04:10:24.080Z") << c.label;
        EXPECT_EQ(j["sender"], "2001:db8::7") << c.label;
        EXPECT_EQ(j["port"], 40000) << c.label;
        EXPECT_EQ(j["version"], "2c") << c.label;
        // The datagram carries "public", but the line must show asterisks in its place.
        EXPECT_EQ(j["community"], "******") << c.label;
        EXPECT_EQ(j["trap_oid"], ".1.3.6.1.6.3.1.1.5.3") << c.label;
        EXPECT_EQ(j["uptime"], 5) << c.label;
        // Only the trap's own two bindings are listed; sysUpTime.0 and snmpTrapOID.0 appear as
        // uptime and trap_oid instead. Values are JSON strings even for numbers.
        EXPECT_EQ(j["bindings"],
                  nlohmann::json::parse(
                      R"([{"oid":".1.3.6.1.2.1.2.2.1.1.7","type":"INTEGER","value":"7"},
                          {"oid":".1.3.6.1.2.1.2.2.1.9.7","type":"TimeTicks","value":"1"}])"))
            << c.label;
        EXPECT_TRUE(j.contains(c.present)) << c.label;
        for (const char* name : c.absent) EXPECT_FALSE(j.contains(name)) << c.label << ": " << name;
    }
}

TEST(TrapFolder, CopiesCountUntilTheWindowCloses) {
    std::mutex mutex;
    std::vector<std::pair<std::string, uint64_t>> closed;
    // Returns a copy taken under the lock that the callback also takes, so the list cannot change
    // while it is compared.
    auto reports = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    };
    trell::TrapFolder folder(0.3, [&](const std::string& id, uint64_t repeats) {
        std::lock_guard<std::mutex> lock(mutex);
        closed.emplace_back(id, repeats);
    });
    using Claim = trell::TrapFolder::Claim;
    // (case, key, what the claim gives, then: recorded?)
    EXPECT_EQ(folder.claim("a"), Claim::First);
    folder.settle("a", true, "id-a");
    // The count reported later includes the first: 1 + 199 copies gives 200.
    for (int i = 0; i < 199; ++i) EXPECT_EQ(folder.claim("a"), Claim::Copy) << i;
    // A first not recorded opens no window: the next one is a first.
    EXPECT_EQ(folder.claim("b"), Claim::First);
    folder.settle("b", false, "");
    EXPECT_EQ(folder.claim("b"), Claim::First);
    folder.settle("b", true, "id-b");
    // A lone trap reports nothing when its window closes.
    EXPECT_EQ(folder.claim("c"), Claim::First);
    folder.settle("c", true, "id-c");
    // The deadline ends the wait if a window never closes, so the check after it fails and the
    // test does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (folder.open_windows() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(folder.open_windows(), 0u);
    // Only "a" had copies; "b" and "c" were recorded once each and must not appear.
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, uint64_t>>{{"id-a", 200}}));
    // After the window, the same trap is a first again.
    EXPECT_EQ(folder.claim("a"), Claim::First);
    folder.settle("a", true, "id-a2");
    EXPECT_EQ(folder.claim("a"), Claim::Copy);
    // Closes the window still open without waiting for its time, and its report, one first and one
    // copy, must be there on return.
    folder.close_all();
    EXPECT_EQ(reports(),
              (std::vector<std::pair<std::string, uint64_t>>{{"id-a", 200}, {"id-a2", 2}}));
}

TEST(TrapFolder, ACopyWaitsForItsFirstAndTakesOverWhenItFails) {
    for (const bool recorded : {true, false}) {
        trell::TrapFolder folder(60, [](const std::string&, uint64_t) {});
        ASSERT_EQ(folder.claim("k"), trell::TrapFolder::Claim::First);
        // -1 means the second claim has not returned, 1 that it came back as a copy, 0 that it
        // became the first.
        std::atomic<int> copy{-1};
        std::thread second([&] { copy = folder.claim("k") == trell::TrapFolder::Claim::Copy; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(copy.load(), -1) << "the copy did not wait for its first";
        // This must come before the join: the second thread is blocked in claim until the first is
        // settled, so joining earlier would wait for a thread that cannot end.
        folder.settle("k", recorded, "id");
        second.join();
        EXPECT_EQ(copy.load(), recorded ? 1 : 0) << recorded;
        // After a failed first, the second thread's claim came back First, and that one needs its
        // own settle.
        if (!recorded) folder.settle("k", true, "id2");
    }
}

}  // namespace

// The receiver's SNMPv3 engine on datagrams net-snmp's snmptrap and
// snmpinform sent (the trap fuzz target's seeds, made for the engine and
// users below), its users' lines, and the engine's file in the store.
#include "platform/trellproto/usm_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/trell/listen/listen_users.h"
#include "platform/trellproto/notification.h"

namespace {

// The length 9 is given because the ID contains three zero octets: built from the pointer alone,
// the string would stop after 0x80 and hold one octet.
const std::string kEngine("\x80\x00\x00\x00\x0a\x0b\x0c\x0d\x0e", 9);  // fuzz_trap.cc's

// Returns the datagram as it came off the wire. A missing or empty seed fails the running test by
// name, and the empty vector is still returned.
std::vector<unsigned char> seed(const std::string& name) {
    std::ifstream in(std::string(TRELL_SOURCE_DIR) + "/fuzz/corpus/fuzz_trap/" + name,
                     std::ios::binary);
    // The parentheses around the first iterator keep this a variable; without them the line would
    // declare a function named data.
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // ASSERT_FALSE would not compile here, since it returns void from a function that returns a
    // vector.
    EXPECT_FALSE(data.empty()) << name;
    // Erasing at begin() of an empty vector is undefined, hence the test.
    if (!data.empty()) data.erase(data.begin());  // the address family octet
    return data;
}

sockaddr_storage loopback() {
    sockaddr_storage source{};
    auto* a = reinterpret_cast<sockaddr_in*>(&source);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return source;
}

// One listener serves the whole test process. It is made on the first call and never deleted, so
// users added by one test are still there in the next.
trellproto::UsmListener* listener() {
    static trellproto::UsmListener* l = [] {
        std::string why;
        auto* made = trellproto::UsmListener::start(kEngine, 0, &why);
        EXPECT_NE(made, nullptr) << why;
        // A trap is keyed to its sender's engine, so the trap users name one with -e. An inform is
        // keyed to the receiver's, so fuzzinform goes without and belongs to kEngine.
        for (const char* words :
             {"-e 0x8000000001020304 fuzzauth SHA fuzz-auth-pass",
              "-e 0x8000000001020304 fuzzpriv SHA-256 fuzz-auth-pass AES fuzz-priv-pass",
              "-e 0x8000000001020304 fuzznokey",
              "fuzzinform SHA-256 fuzz-auth-pass AES-256 fuzz-priv-pass"}) {
            EXPECT_EQ(made->add_user(words), "") << words;
        }
        return made;
    }();
    return l;
}

// Writes the names only, not the values: two bindings 1.3.6 and 1.3.7 give ".1.3.6;.1.3.7;". The
// semicolon keeps a sub-identifier from passing unseen from one name to the next.
std::string bindings_text(const TrapRecord& r) {
    std::string out;
    for (uint32_t i = 0; i < r.trap.len; ++i) {
        for (uint32_t j = 0; j < r.trap.list[i].name.idLength; ++j) {
            out += "." + std::to_string(r.trap.list[i].name.ids[j]);
        }
        out += ";";
    }
    return out;
}

TEST(UsmListener, TrapsAndInformsGiveTheRecordsOfV2c) {
    trellproto::DecodedTrap v2c;
    std::string why;
    // The reference record for every case below, so the test stops if it cannot be decoded.
    ASSERT_TRUE(v2c.decode(seed("v2c-linkdown"), loopback(), &why)) << why;
    // (seed, security name, inform)
    const struct {
        const char* seed;
        const char* user;
        bool inform;
    } cases[] = {
        {"v3-trap-authnopriv-sha", "fuzzauth", false},
        {"v3-trap-authpriv-sha256-aes", "fuzzpriv", false},
        {"v3-trap-noauthnopriv", "fuzznokey", false},
        {"v3-inform-authpriv-sha256-aes256", "fuzzinform", true},
    };
    for (const auto& c : cases) {
        trellproto::DecodedTrap v3;
        const trellproto::UsmOutcome o = listener()->decode(seed(c.seed), loopback(), &v3);
        // Stops here on failure, since record() is dereferenced below.
        ASSERT_EQ(o.kind, trellproto::UsmOutcome::Kind::Notification) << c.seed << " " << o.why;
        EXPECT_EQ(v3.version(), 3) << c.seed;
        // The security name stands where a v2c record has its community.
        EXPECT_EQ(v3.community(), c.user) << c.seed;
        EXPECT_EQ(v3.is_inform(), c.inform) << c.seed;
        // Only the inform has a response to send back: the two sides are equal when exactly one of
        // "empty" and "inform" holds.
        EXPECT_EQ(v3.response().empty(), !c.inform) << c.seed;
        const TrapRecord& a = *v3.record();
        const TrapRecord& b = *v2c.record();
        EXPECT_EQ(trellproto::enterprise_text(a), trellproto::enterprise_text(b)) << c.seed;
        EXPECT_EQ(a.genericTrap, b.genericTrap) << c.seed;
        EXPECT_EQ(a.specificTrap, b.specificTrap) << c.seed;
        EXPECT_EQ(a.timeStamp, b.timeStamp) << c.seed;
        EXPECT_EQ(bindings_text(a), bindings_text(b)) << c.seed;
        EXPECT_EQ(a.AgentIP.length, b.AgentIP.length) << c.seed;
        // Vectors cut at length compare both the length and the octets, and leave out what lies in
        // the stream beyond it.
        EXPECT_EQ(std::vector<uint8_t>(a.SourceIP.stream, a.SourceIP.stream + a.SourceIP.length),
                  std::vector<uint8_t>(b.SourceIP.stream, b.SourceIP.stream + b.SourceIP.length))
            << c.seed;
    }
}

TEST(UsmListener, WrongDigestAndDiscovery) {
    trellproto::DecodedTrap trap;
    const auto wrong = listener()->decode(seed("v3-trap-wrong-digest"), loopback(), &trap);
    EXPECT_EQ(wrong.kind, trellproto::UsmOutcome::Kind::Rejected);
    EXPECT_EQ(wrong.reason, trellproto::UsmRejection::WrongDigest);
    EXPECT_TRUE(wrong.reply.empty());  // a trap is not answered
    const auto probe = listener()->decode(seed("v3-discovery"), loopback(), &trap);
    ASSERT_EQ(probe.kind, trellproto::UsmOutcome::Kind::Discovery);
    // The report carries the engine ID.
    const std::string reply(probe.reply.begin(), probe.reply.end());
    // Both strings were built with their length, so the search runs over the zero octets in the
    // ID.
    EXPECT_NE(reply.find(kEngine), std::string::npos);
    // Damaged copies are malformed or rejected, never taken.
    std::vector<unsigned char> cut = seed("v3-trap-authpriv-sha256-aes");
    // The outer length now counts five octets more than are left, so parsing fails before any
    // digest is checked.
    cut.resize(cut.size() - 5);
    EXPECT_EQ(listener()->decode(cut, loopback(), &trap).kind,
              trellproto::UsmOutcome::Kind::Malformed);
    std::vector<unsigned char> flipped = seed("v3-trap-authpriv-sha256-aes");
    // One bit changes inside the encrypted part at the end. The lengths still agree, so the
    // message parses and fails on its digest.
    flipped[flipped.size() - 3] ^= 0x40;
    EXPECT_EQ(listener()->decode(flipped, loopback(), &trap).kind,
              trellproto::UsmOutcome::Kind::Rejected);
}

TEST(UsmListener, IsV3Message) {
    EXPECT_TRUE(trellproto::is_v3_message(seed("v3-trap-authnopriv-sha")));
    EXPECT_FALSE(trellproto::is_v3_message(seed("v2c-linkdown")));
    EXPECT_FALSE(trellproto::is_v3_message(seed("v1-linkup")));
    // A sequence with the long length form (0x81 0x90, 144 octets), then the integer 3. Only three
    // octets follow the length, so the answer rests on the header and not on a complete message.
    EXPECT_TRUE(trellproto::is_v3_message({0x30, 0x81, 0x90, 0x02, 0x01, 0x03}));
    // Ends after the integer's length, before the version itself.
    EXPECT_FALSE(trellproto::is_v3_message({0x30, 0x03, 0x02, 0x01}));
    EXPECT_FALSE(trellproto::is_v3_message({}));
}

TEST(UsmListener, UserLinesRefusedWithTheirReason) {
    // (createUser's words, the reason; none holds its passphrase)
    const struct {
        const char* words;
        const char* why;
    } cases[] = {
        {"", "createUser needs a user name"},
        {"-e", "-e needs an engine ID of 5 to 32 octets in hexadecimal"},
        {"-e 0x0102 u SHA passphrase", "-e needs an engine ID of 5 to 32 octets in hexadecimal"},
        {"-e 0x0102030405", "createUser needs a user name after -e ENGINEID"},
        {"u MD4 passphrase",
         "unknown authentication protocol (MD5, SHA, SHA-224, SHA-256, SHA-384 or SHA-512)"},
        {"u SHA", "no authentication passphrase"},
        {"u SHA -m 0x0102", "keys (-m, -l) are not taken; give a passphrase"},
        {"u SHA seven77", "the authentication passphrase must be at least 8 characters long"},
        {"u SHA passphrase XES", "unknown privacy protocol (DES, AES, AES-192 or AES-256)"},
        {"u SHA passphrase AES short", "the privacy passphrase must be at least 8 characters long"},
        {"u SHA passphrase AES passphrase extra", "more words than createUser takes"},
        {"fuzzinform SHA passphrase", "user fuzzinform given twice for the same engine ID"},
    };
    for (const auto& c : cases) {
        // The last row needs the fuzzinform user that listener() added. It is refused although SHA
        // differs from SHA-256, so name and engine ID alone make a user a duplicate.
        EXPECT_EQ(listener()->add_user(c.words), c.why) << c.words;
    }
    // Quotes keep the spaces inside one word, and a privacy protocol may stand without a
    // passphrase of its own.
    EXPECT_EQ(listener()->add_user("\"quoted user\" SHA-512 \"a pass phrase\" AES-192"), "");
}

TEST(UsmListener, EngineFileReadBackAndRefused) {
    // An array and not a pointer to a literal, because mkdtemp writes over the six X in place.
    char dir[] = "/tmp/trell-engine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    trell::EngineState state, back;
    std::string why;
    // A store without the file is no error: the read succeeds and leaves the ID empty.
    EXPECT_TRUE(trell::read_engine_state(dir, &back, &why)) << why;  // none yet
    EXPECT_TRUE(back.id.empty());
    state.id = kEngine;
    state.boots = 41;
    ASSERT_TRUE(trell::write_engine_state(dir, state, &why)) << why;
    const std::string path = std::string(dir) + "/" + trell::kEngineFile;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(trell::read_engine_state(dir, &back, &why)) << why;
    EXPECT_EQ(back.id, kEngine);
    EXPECT_EQ(back.boots, 41u);
    // (file text) each refused with one line naming the file.
    for (const char* text :
         {"engine-id 80000000\nengine-boots 1\n", "engine-id 800000000a0b0c0d0e\n",
          "engine-boots 3\n", "engine-id 800000000a0b0c0d0e\nengine-boots x\n",
          "engine-id 800000000a0b0c0d0e\nengine-boots 2147483647\n", "something else\n"}) {
        // The temporary stream truncates the old text and closes at the end of this statement, so
        // the read below sees the new text. The first text has an ID of four octets, one too few;
        // the fifth has boots at 2^31 - 1, the highest value SNMPv3 allows.
        std::ofstream(path) << text;
        EXPECT_FALSE(trell::read_engine_state(dir, &back, &why)) << text;
        // rfind from position 0 can match only at the start, so this checks that the message
        // begins with the path.
        EXPECT_EQ(why.rfind(path, 0), 0u) << why;
    }
    // rmdir removes only an empty directory, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

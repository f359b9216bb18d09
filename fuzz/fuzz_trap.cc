// A received datagram through the host's trap decoder into the module's trap
// document, against the recording doubles.
//
// Input: one octet choosing the source address family (even: 127.0.0.1,
// odd: ::1), then the datagram.  A datagram the decoder accepts is handed to
// SnmpTrap twice, with the community's octets changed between the runs: the
// documents and the log must not change.  Every document must be ended
// exactly once and every committed one must parse as XML.
//
// SNMPv3 datagrams go through the receiver's SNMPv3 engine, as trell listen
// --users has it: engine ID 0x800000000a0b0c0d0e at boot 0 (the boots of an
// inform sent with snmpinform -e, the receiver's clock unknown), with the users
// below (the seeds of make_seeds.py are made for them), so that the digest,
// the decryption and the acknowledgement of an inform are exercised.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "module/vorlan.h"
#include "platform/trellproto/notification.h"
#include "platform/trellproto/usm_listener.h"
#include "tests/fakes/fakes.h"

namespace {

trellproto::UsmListener* usm_listener() {
    static trellproto::UsmListener* listener = [] {
        std::string why;
        auto* l = trellproto::UsmListener::start(
            std::string("\x80\x00\x00\x00\x0a\x0b\x0c\x0d\x0e", 9), 0, &why);
        if (l == nullptr) fuzz_support::fail("no SNMPv3 engine: " + why);
        for (const char* words : {
                 "-e 0x8000000001020304 fuzzauth SHA fuzz-auth-pass",
                 "-e 0x8000000001020304 fuzzpriv SHA-256 fuzz-auth-pass AES fuzz-priv-pass",
                 "-e 0x8000000001020304 fuzznokey",
                 "fuzzinform SHA-256 fuzz-auth-pass AES-256 fuzz-priv-pass",
             }) {
            const std::string problem = l->add_user(words);
            if (!problem.empty()) fuzz_support::fail("user not added: " + problem);
        }
        return l;
    }();
    return listener;
}

std::string run(const TrapRecord& record) {
    fakes::reset();
    if (!Init()) fuzz_support::fail("Init failed");
    SnmpTrap(&record);
    Fini();
    fuzz_support::check_documents();
    return fuzz_support::outcome();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sockaddr_storage source{};
    if (data[0] % 2 == 0) {
        auto* a = reinterpret_cast<sockaddr_in*>(&source);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&source);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
    }
    const std::vector<unsigned char> datagram(data + 1, data + size);
    trellproto::DecodedTrap trap;
    std::string why;
    if (trellproto::is_v3_message(datagram)) {
        const trellproto::UsmOutcome outcome = usm_listener()->decode(datagram, source, &trap);
        if (outcome.kind != trellproto::UsmOutcome::Kind::Notification) return 0;
        if (trap.is_inform() && trap.response().empty()) {
            fuzz_support::fail("an SNMPv3 inform taken without its acknowledgement");
        }
    } else if (!trap.decode(datagram, source, &why)) {
        return 0;
    }

    // The same record twice, its community octets in a buffer of our own.
    TrapRecord record = *trap.record();
    std::string community(reinterpret_cast<const char*>(record.community.stream),
                          record.community.length);
    std::vector<uint8_t> octets(community.begin(), community.end());
    octets.push_back(0);
    record.community.stream = octets.data();
    const std::string first = run(record);
    const std::string other = fuzz_support::other_secret(community);
    std::memcpy(octets.data(), other.data(), other.size());
    const std::string second = run(record);
    if (first != second) {
        fuzz_support::fail("the community changed the trap's documents or log",
                           first + "\n----\n" + second);
    }
    return 0;
}

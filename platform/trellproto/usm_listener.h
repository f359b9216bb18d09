// SNMPv3 notifications received as net-snmp's snmptrapd receives them: the
// receiver's own engine, users made from createUser lines, and each
// datagram decoded, authenticated and decrypted by net-snmp's session layer
// over a transport that hands it the datagram and keeps what it would send
// (the acknowledgement of an inform, a report).
#ifndef TRELL_TRELLPROTO_USM_LISTENER_H
#define TRELL_TRELLPROTO_USM_LISTENER_H

#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace trellproto {

class DecodedTrap;

// Why an SNMPv3 message was turned away, as net-snmp's user-based security
// finds it.
enum class UsmRejection {
    UnknownUser,    // no such user (for that engine ID)
    WrongDigest,    // the authentication digest does not match the user's key
    TimeWindow,     // engine boots or time outside the window
    Undecryptable,  // the encrypted PDU cannot be decrypted
    UnknownEngine,  // an inform or request to an engine ID that is not ours
    SecurityLevel,  // a level the user does not have, or noAuthNoPriv from a user with a key
};
constexpr std::size_t kUsmRejections = 6;

// "unknown user", "wrong digest", "outside the time window",
// "undecryptable", "unknown engine ID", "unsupported security level".
const char* usm_rejection_text(UsmRejection why);
// The metrics label: "unknown_user", "wrong_digest", "time_window",
// "undecryptable", "unknown_engine_id", "security_level".
const char* usm_rejection_label(UsmRejection why);

// True when `data` starts as an SNMPv3 message does: a SEQUENCE whose
// first element is the INTEGER 3.
bool is_v3_message(const std::vector<unsigned char>& data);

// What became of one SNMPv3 datagram.
struct UsmOutcome {
    enum class Kind {
        Notification,  // a trap or inform of a configured user, in the DecodedTrap
        Discovery,     // an engine ID discovery request, answered by `reply`
        Rejected,      // turned away for `reason`; `reply` is the report, if any
        Malformed,     // no SNMPv3 trap or inform: `why`
    };
    Kind kind = Kind::Malformed;
    UsmRejection reason = UsmRejection::UnknownUser;
    std::string why;
    std::vector<unsigned char> reply;  // to send back to the sender now ("" for none)
};

// The receiving SNMPv3 engine of this process (net-snmp's state is
// process-wide: there is one).  Set up on the main thread before any
// datagram, then decode() from any thread.
class UsmListener {
  public:
    // Makes net-snmp's local engine `engine_id` (binary; when empty, a new
    // one in net-snmp's random form) in its boot number `boots` (1 and up
    // for a receiver; 0, the boots of a sender that does not know the
    // engine's clock, only where informs made so are replayed, as the trap
    // fuzz target does).  Null with a reason when the ID is not 5 to 32
    // octets.  Once per process.
    static UsmListener* start(const std::string& engine_id, uint32_t boots, std::string* why);

    // The engine's ID (binary) and its boots.
    const std::string& engine_id() const { return _engine_id; }
    uint32_t boots() const { return _boots; }
    // The engine ID as hexadecimal, "80001f88...", as snmptrap's -e takes it
    // with "0x" in front.
    std::string engine_id_hex() const;

    // Adds the user of one createUser line, as snmptrapd.conf has it, from
    // the words after "createUser":
    //   [-e ENGINEID] NAME [AUTHPROTO AUTHPASS [PRIVPROTO [PRIVPASS]]]
    // "" when added; else why not, in one phrase that never holds a
    // passphrase.  Without -e the user is this engine's (for informs);
    // traps come from the sender's engine, whose ID -e gives.
    std::string add_user(const std::string& words);
    std::size_t users() const { return _users; }

    // Decodes one datagram that is_v3_message, sent from `source`.  An
    // accepted inform's acknowledgement is left in trap->response().
    UsmOutcome decode(const std::vector<unsigned char>& data, const sockaddr_storage& source,
                      DecodedTrap* trap);

  private:
    UsmListener() = default;
    std::string _engine_id;
    uint32_t _boots = 0;
    std::size_t _users = 0;
    // Our own engine and those of the users: net-snmp keeps their clocks.
    std::set<std::string> _engines;
};

}  // namespace trellproto

#endif

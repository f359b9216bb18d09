// Peer addresses in the forms of net-snmp's transport specifiers, read one
// way for every caller: the agents of sessions and target lists, and the
// addresses the trap receiver listens on.
#ifndef TRELL_TRELLPROTO_PEER_ADDRESS_H
#define TRELL_TRELLPROTO_PEER_ADDRESS_H

#include <sys/socket.h>

#include <string>

namespace trellproto {

// What a caller takes besides the common forms.
struct PeerForm {
    int default_port = 161;  // the port when the text names none
    // A port alone ("1162", "udp6:1162") names every interface: "0.0.0.0",
    // or "::" with an IPv6 transport.  Otherwise digits alone are a host.
    bool port_alone = false;
    // An IPv6 address without brackets and without an IPv6 transport
    // ("::1") is taken as the host.  Otherwise it is refused: net-snmp
    // reads such an agent as HOST:PORT over IPv4.
    bool bare_ipv6 = false;

    static PeerForm agent() { return PeerForm{}; }  // an agent to send requests to
    static PeerForm listener() { return PeerForm{162, true, true}; }  // where traps arrive
};

// What is wrong with a text that is not a peer address.
enum class PeerProblem {
    None,
    NoHost,           // nothing after the transport, ":PORT", "[]"
    Unclosed,         // "[" without "]"
    AfterBracket,     // "]" followed by something other than ":PORT"
    BadPort,          // a port that is not a number from 1 to 65535
    UnbracketedIpv6,  // "fe80::1" where PeerForm::bare_ipv6 is off
    Ipv6OnIpv4,       // "udp:[::1]:161": net-snmp's udp: and tcp: are IPv4 only
};

struct PeerAddress {
    enum class Transport { Udp, Tcp };
    // Ipv4 and Ipv6 for numeric addresses (IPv6 with or without a zone,
    // "fe80::1%eth0"; a port alone), Name for a host name the transport
    // resolves.
    enum class Family { Ipv4, Ipv6, Name };

    Transport transport = Transport::Udp;
    bool ipv6_transport = false;  // udp6:, udpv6:, udpipv6:, tcp6:, tcpv6:, tcpipv6:
    Family family = Family::Name;
    std::string host;  // without brackets
    int port = 0;      // form.default_port when the text names none
};

// Reads `text`: an optional transport in any case ("udp:", "tcp:", and
// "udp6:", "udpv6:", "udpipv6:", "tcp6:", "tcpv6:", "tcpipv6:" for IPv6), then
// "HOST", "HOST:PORT", "[IPV6]", "[IPV6]:PORT", an IPv6 address alone
// after an IPv6 transport, or what `form` adds.  True with *out filled;
// false with one line in *error, "<text>: <what is wrong>", and the kind
// of fault in *problem when it is not null (*out then holds what was read
// before the fault: the transport at least).
bool parse_peer_address(const std::string& text, const PeerForm& form, PeerAddress* out,
                        std::string* error, PeerProblem* problem = nullptr);

// What is wrong, in a few words ("the port must be a number from 1 to
// 65535"); "" for PeerProblem::None.
const char* problem_text(PeerProblem problem);

// The socket address of a numeric IPv4 or IPv6 `host` (no zone, no
// brackets) and `port`, zeroed elsewhere, with its length in *length.
// False, *out zeroed, when `host` is neither.
bool numeric_socket_address(const std::string& host, int port, sockaddr_storage* out,
                            socklen_t* length);

}  // namespace trellproto

#endif

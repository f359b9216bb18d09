/*
 * Turns the text of a peer address into transport, host, port and family, and a numeric host into
 * a socket address. parse_peer_address() clears the result and hands it to read(), which strips
 * the transport, splits host from port by brackets or by the number of colons, and only then
 * checks the port and classifies the host. A fault comes back as a PeerProblem, which
 * problem_text() words for the error line. No name is resolved here, and numeric_socket_address()
 * works on its own from a host and port.
 */
#include "platform/trellproto/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace trellproto {

namespace {

struct Prefix {
    const char* text;
    PeerAddress::Transport transport;
    bool ipv6;
};

// Each text ends in its colon, so none is the beginning of another and the order of the entries
// does not matter.
constexpr Prefix kPrefixes[] = {
    {"udp:", PeerAddress::Transport::Udp, false},  {"udp6:", PeerAddress::Transport::Udp, true},
    {"udpv6:", PeerAddress::Transport::Udp, true}, {"udpipv6:", PeerAddress::Transport::Udp, true},
    {"tcp:", PeerAddress::Transport::Tcp, false},  {"tcp6:", PeerAddress::Transport::Tcp, true},
    {"tcpv6:", PeerAddress::Transport::Tcp, true}, {"tcpipv6:", PeerAddress::Transport::Tcp, true},
};

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A port from 1 to 65535 in *port; false for anything else.
bool read_port(const std::string& s, int* port) {
    // At most nine digits keep std::stol within range even where long has 32 bits. Leading zeros
    // count as digits: "0161" is port 161.
    if (!all_digits(s) || s.size() > 9) return false;
    const long value = std::stol(s);
    if (value < 1 || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

bool is_ipv4(const std::string& host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// A numeric IPv6 address, with or without a zone ("fe80::1%eth0").
bool is_ipv6(const std::string& host) {
    const auto percent = host.find('%');
    // A zone must not be empty or hold a colon. So "fe80::1%eth0:161" is no address as a whole,
    // and after an IPv6 transport read() can still split off its port.
    if (percent != std::string::npos &&
        (percent + 1 == host.size() || host.find(':', percent) != std::string::npos))
        return false;
    in6_addr a;
    return inet_pton(AF_INET6, host.substr(0, percent).c_str(), &a) == 1;
}

// Relies on *out holding its defaults, since transport and ipv6_transport are written only when a
// prefix matches. After a fault, the fields read so far stay filled.
PeerProblem read(const std::string& text, const PeerForm& form, PeerAddress* out) {
    std::string rest = text;
    bool named_transport = false;
    for (const auto& prefix : kPrefixes) {
        const std::size_t n = std::strlen(prefix.text);
        // net-snmp takes the transport in any case ("UDP:", "Udp6:").
        if (rest.size() >= n && strncasecmp(rest.c_str(), prefix.text, n) == 0) {
            out->transport = prefix.transport;
            out->ipv6_transport = prefix.ipv6;
            named_transport = true;
            rest = rest.substr(n);
            break;
        }
    }
    const bool six = out->ipv6_transport;
    std::string port;
    bool have_port = false;
    if (rest.empty()) return PeerProblem::NoHost;
    if (rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return PeerProblem::Unclosed;
        out->host = rest.substr(1, close - 1);
        if (out->host.empty()) return PeerProblem::NoHost;
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return PeerProblem::AfterBracket;
            port = after.substr(1);
            have_port = true;
        }
    } else if (form.port_alone && all_digits(rest)) {
        out->host = six ? "::" : "0.0.0.0";  // every interface
        port = rest;
        have_port = true;
    } else {
        // One colon can only separate host and port, as an IPv6 address has at least two.
        const auto colons = std::count(rest.begin(), rest.end(), ':');
        if (colons == 0) {
            out->host = rest;
        } else if (colons == 1) {
            const auto colon = rest.find(':');
            out->host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            have_port = true;
            if (out->host.empty()) return PeerProblem::NoHost;
        } else if (!six && !form.bare_ipv6) {
            return PeerProblem::UnbracketedIpv6;
        } else if (is_ipv6(rest) || !six) {
            out->host = rest;  // an address alone (or a text the caller refuses)
        } else {
            // After an IPv6 transport, as net-snmp reads it: the address,
            // a colon and the port.
            const auto colon = rest.rfind(':');
            // Reached only when the whole text is not an address. "1:2:3:4:5:6:7:8:161" has nine
            // groups and splits into host and port 161, while "fe80::1:161" is itself a valid
            // address and takes the default port.
            out->host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            have_port = true;
        }
    }
    out->port = form.default_port;
    // have_port tells "host:" from "host": the first has an empty port and is refused, the second
    // keeps the default.
    if (have_port && !read_port(port, &out->port)) return PeerProblem::BadPort;
    // Whatever is not numeric becomes a Name, even a text with several colons let through by
    // bare_ipv6, so a Name is not yet known to be a usable host.
    out->family = is_ipv4(out->host)   ? PeerAddress::Family::Ipv4
                  : is_ipv6(out->host) ? PeerAddress::Family::Ipv6
                                       : PeerAddress::Family::Name;
    // Without a transport net-snmp tries IPv6 too; "udp:" and "tcp:" it
    // reads as IPv4 and cannot open with an IPv6 address.
    if (named_transport && !six && out->family == PeerAddress::Family::Ipv6)
        return PeerProblem::Ipv6OnIpv4;
    return PeerProblem::None;
}

}  // namespace

const char* problem_text(PeerProblem problem) {
    switch (problem) {
        case PeerProblem::None:
            return "";
        case PeerProblem::NoHost:
            return "no host";
        case PeerProblem::Unclosed:
            return "no closing ]";
        case PeerProblem::AfterBracket:
            return "expected :PORT after ]";
        case PeerProblem::BadPort:
            return "the port must be a number from 1 to 65535";
        case PeerProblem::UnbracketedIpv6:
            return "an IPv6 address goes in brackets, [::1]:161";
        case PeerProblem::Ipv6OnIpv4:
            return "udp: and tcp: are IPv4 only; an IPv6 address takes udp6: or tcp6:, "
                   "udp6:[::1]:161";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "";
}

// Both views overlay the same zeroed storage, so fields not set here, such as the IPv6 scope and
// flow information, stay zero.
bool numeric_socket_address(const std::string& host, int port, sockaddr_storage* out,
                            socklen_t* length) {
    *out = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The port is narrowed to 16 bits without a check, so the caller must keep it in range.
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v6;
        return true;
    }
    *out = sockaddr_storage{};
    *length = 0;
    return false;
}

// *out is cleared before `text` is read, so `text` must not refer to out->host. *problem is
// written on success too, *error only on failure.
bool parse_peer_address(const std::string& text, const PeerForm& form, PeerAddress* out,
                        std::string* error, PeerProblem* problem) {
    *out = PeerAddress{};
    const PeerProblem found = read(text, form, out);
    if (problem != nullptr) *problem = found;
    if (found == PeerProblem::None) return true;
    if (error != nullptr) *error = text + ": " + problem_text(found);
    return false;
}

}  // namespace trellproto

/*
 * Reads a listening address from text and opens the bound UDP socket for one. Parsing touches no
 * socket and fills a ListenAddress; opening turns its host into a socket address again, so a host
 * that never went through the parser, as from --bind, is checked there. Either step ends in false
 * with a text to show.
 */
#include "platform/trell/listen/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trellproto/peer_address.h"

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif

namespace trell {

// A colon in the host means IPv6, whose brackets keep the port apart.
std::string ListenAddress::text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

bool parse_listen_address(const std::string& text, ListenAddress* out, std::string* why) {
    using trellproto::PeerAddress;
    using trellproto::PeerProblem;
    PeerAddress a;
    std::string line;
    PeerProblem problem = PeerProblem::None;
    const bool parsed =
        trellproto::parse_peer_address(text, trellproto::PeerForm::listener(), &a, &line, &problem);
    // Looked at before the parse result, so TCP is the reason told even when parsing failed too.
    if (a.transport == PeerAddress::Transport::Tcp) {
        *why = text + ": traps are received over UDP only";
        return false;
    }
    // A missing host falls through to the message of the numeric check below.
    if (!parsed && problem != PeerProblem::NoHost) {
        *why = line;
        return false;
    }
    // The receiver binds the address itself: no name is looked up, and an
    // IPv6 zone is not taken.
    const bool v6 = a.ipv6_transport;
    const bool numeric =
        (v6 ? a.family == PeerAddress::Family::Ipv6 : a.family != PeerAddress::Family::Name) &&
        a.host.find('%') == std::string::npos;
    if (!parsed || !numeric) {
        *why = text + ": not a numeric " + (v6 ? "IPv6" : "IPv4 or IPv6") + " address";
        return false;
    }
    out->host = a.host;
    out->port = a.port;
    return true;
}

bool open_listen_socket(const ListenAddress& where, int receive_buffer, int* fd,
                        std::string* error) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!trellproto::numeric_socket_address(where.host, where.port, &address, &length)) {
        *error = "cannot listen on " + where.host + ": not an IPv4 or IPv6 address";
        return false;
    }
    *fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    if (address.ss_family == AF_INET6) {
        // An IPv6 address listens for IPv6 only; IPv4 has addresses of its own.
        const int only = 1;
        setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    const int size = receive_buffer;
    // SO_RCVBUFFORCE may go past rmem_max but needs CAP_NET_ADMIN; without it SO_RCVBUF is capped
    // there, and the socket still opens.
    if (setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int on = 1;
    setsockopt(*fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (bind(*fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        *error = "cannot listen on " + where.text() + ": " + std::strerror(errno);
        // Closed after the message is made, since close may change errno.
        close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

}  // namespace trell

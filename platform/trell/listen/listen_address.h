// Where trell listen receives: addresses in snmptrapd's forms and the UDP
// sockets bound to them.
#ifndef TRELL_LISTEN_LISTEN_ADDRESS_H
#define TRELL_LISTEN_LISTEN_ADDRESS_H

#include <string>

namespace trell {

// One address to listen on.
struct ListenAddress {
    std::string host;  // numeric IPv4 or IPv6 address
    int port = 162;
    std::string text() const;  // "127.0.0.1:162", "[::1]:1162"
};

// An address in the forms snmptrapd takes: "udp:162", "udp:0.0.0.0:1162",
// "udp6:[::]:1162", "127.0.0.1", "[::1]:1162", "1162".  False with a reason
// for anything else.
bool parse_listen_address(const std::string& text, ListenAddress* out, std::string* why);

// Binds a UDP socket to `where` with a receive buffer of `receive_buffer`
// octets and the kernel's drop count on each datagram (an IPv6 address
// listens for IPv6 only).  False with a reason; nothing is left open then.
bool open_listen_socket(const ListenAddress& where, int receive_buffer, int* fd,
                        std::string* error);

}  // namespace trell

#endif

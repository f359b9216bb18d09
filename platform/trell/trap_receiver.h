// A UDP trap receiver: one thread reads datagrams into a bounded queue,
// worker threads decode them and hand each trap to the module.
#ifndef TRELL_TRAP_RECEIVER_H
#define TRELL_TRAP_RECEIVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "trap/trap_record.h"

namespace trell {

struct ReceiverOptions {
    std::string bind = "127.0.0.1";
    int port = 162;
    bool accept_any = false;
    std::set<std::string> communities;  // accepted when not accept_any
    std::size_t workers = 4;
    std::size_t queue = 65536;
    uint64_t count = 0;                     // stop after this many traps handled; 0: no limit
    double duration = 0;                    // stop after this many seconds; 0: no limit
    int receive_buffer = 16 * 1024 * 1024;  // the socket's receive buffer, octets
};

struct ReceiverCounts {
    uint64_t received = 0;        // datagrams read from the socket
    uint64_t handed = 0;          // traps given to the module
    uint64_t rejected = 0;        // traps whose community is not accepted
    uint64_t malformed = 0;       // datagrams that are no trap we take
    uint64_t queue_dropped = 0;   // read while the queue was full
    uint64_t kernel_dropped = 0;  // dropped by the kernel before we could read
    uint64_t refused = 0;         // of those handed, the ones the module returned false for
    uint64_t informs = 0;         // acknowledged informs
    uint64_t unacknowledged = 0;  // informs handed but refused, so not acknowledged
};

// Hands one trap to the module; returns its result.
using TrapHandler = std::function<bool(const TrapRecord*)>;

// Binds the socket.  False with a reason when it cannot.
bool open_receiver(const ReceiverOptions& options, int* fd, std::string* error);

// Receives on `fd` until `stop` is set or a limit of `options` is reached.
// Then it reads no more than what the socket held at that moment, hands
// over every trap already queued, and takes the kernel's drop count last,
// so that datagrams the kernel took = received + kernel_dropped and
// received = handed + rejected + malformed + queue_dropped.  An inform is
// acknowledged only once the handler returned true for it.
ReceiverCounts run_receiver(int fd, const ReceiverOptions& options, const TrapHandler& handler,
                            const std::atomic<bool>& stop);

}  // namespace trell

#endif

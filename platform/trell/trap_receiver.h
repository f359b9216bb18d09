// A UDP trap receiver: one thread reads datagrams into a bounded queue,
// worker threads decode them and hand each trap to the module.
#ifndef TRELL_TRAP_RECEIVER_H
#define TRELL_TRAP_RECEIVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "trap/trap_record.h"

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

using Communities = std::shared_ptr<const std::set<std::string>>;

struct ReceiverOptions {
    std::vector<ListenAddress> addresses;  // at least one
    bool accept_any = false;
    Communities communities;  // accepted when not accept_any
    std::size_t workers = 64;
    std::size_t queue = 65536;
    uint64_t count = 0;                     // stop after this many traps handled; 0: no limit
    double duration = 0;                    // stop after this many seconds; 0: no limit
    int receive_buffer = 16 * 1024 * 1024;  // the socket's receive buffer, octets
    double status_interval = 0;             // seconds between status calls; 0: none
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
    uint64_t documents = 0;       // documents the module committed
    uint64_t unknown = 0;         // kept traps the module has no entry for
};

// What the module made of one trap.
struct TrapResult {
    bool kept = false;       // the module's result
    uint64_t documents = 0;  // documents committed for it
};

// Hands one trap to the module.
using TrapHandler = std::function<TrapResult(const TrapRecord*)>;

// What the receiver calls while it runs (any may be empty).
struct ReceiverHooks {
    // Every status_interval seconds, with the counts so far.
    std::function<void(const ReceiverCounts&)> status;
    // When `reload` was set: new accepted communities, or null to keep the
    // old ones.  Called on a thread of its own, one call at a time, so that
    // a slow file never stops reception: traps go on meanwhile under the
    // communities before, and the new ones take over at once when it
    // returns.  A `reload` set during a call starts the next call after it;
    // a stop waits for a call in progress.
    std::function<Communities()> reload;
};

// Binds one socket per address.  False with a reason when one cannot be
// bound; none is left open then.
bool open_receiver(const ReceiverOptions& options, std::vector<int>* fds, std::string* error);

// Receives on `fds` until `stop` is set or a limit of `options` is reached.
// Then it reads no more than what the socket held at that moment, hands
// over every trap already queued, and takes the kernel's drop count last,
// so that datagrams the kernel took = received + kernel_dropped and
// received = handed + rejected + malformed + queue_dropped.  An inform is
// acknowledged only once the handler returned true for it.
ReceiverCounts run_receiver(const std::vector<int>& fds, const ReceiverOptions& options,
                            const TrapHandler& handler, const std::atomic<bool>& stop,
                            std::atomic<bool>* reload = nullptr, const ReceiverHooks& hooks = {});

}  // namespace trell

#endif

// A UDP trap receiver: one thread reads datagrams into a bounded queue,
// worker threads decode them, judge their community, hand each trap to the
// module and acknowledge the informs it kept.
#ifndef TRELL_LISTEN_TRAP_RECEIVER_H
#define TRELL_LISTEN_TRAP_RECEIVER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/trellcollect.h"
#include "platform/trell/listen/community_acceptance.h"
#include "platform/trell/listen/datagram_queue.h"
#include "platform/trell/listen/listen_address.h"
#include "platform/trell/listen/rejection_log.h"
#include "platform/trell/listen/trap_fold.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/usm_listener.h"
#include "trap/trap_record.h"

namespace trellproto {
class DecodedTrap;
}

namespace trell {

struct ReceiverOptions {
    std::vector<ListenAddress> addresses;  // at least one
    bool accept_any = false;
    Communities communities;  // accepted when not accept_any
    std::size_t workers = 64;
    std::size_t queue = 1048576;
    uint64_t count = 0;                     // stop after this many traps handled; 0: no limit
    double duration = 0;                    // stop after this many seconds; 0: no limit
    int receive_buffer = 16 * 1024 * 1024;  // the socket's receive buffer, octets
    double status_interval = 0;             // seconds between status calls; 0: none
    // Copies of a trap that come within this many seconds of the first are
    // folded (trap_fold.h): counted, not handed to the module again; 0:
    // none.  Needs ReceiverHooks::outcomes: a window opens once its first
    // is recorded.
    double dedup_window = 0;
    // SNMPv3 notifications, decoded and judged by these users and engine;
    // null: none is taken (an SNMPv3 message is malformed, "SNMP version 3
    // is not accepted").  The communities above judge v1 and v2c only.
    trellproto::UsmListener* usm = nullptr;
};

// The receiver's figures at one moment (Receiver::counts).
struct ReceiverCounts {
    uint64_t received = 0;        // datagrams read from the socket
    uint64_t handed = 0;          // traps given to the module
    uint64_t rejected = 0;        // traps whose community is not accepted, or SNMPv3 turned away
    uint64_t malformed = 0;       // datagrams that are no trap we take
    uint64_t queue_dropped = 0;   // read while the queue was full
    uint64_t kernel_dropped = 0;  // dropped by the kernel before we could read
    uint64_t refused = 0;         // of those handed, the ones the module returned false for
    uint64_t informs = 0;         // acknowledged informs
    uint64_t unacknowledged = 0;  // informs handed but refused, so not acknowledged
    uint64_t documents = 0;       // documents the module committed
    uint64_t unknown = 0;         // kept traps the module has no entry for
    uint64_t logged = 0;          // traps recorded (TrapOutcomes::record), of those handed
    uint64_t not_logged = 0;      // traps that could not be recorded
    uint64_t folded = 0;          // copies folded into a first (dedup_window)
    uint64_t queued = 0;          // waiting for a worker (in ReceiverHooks::live only)
    // Of those rejected, the SNMPv3 messages turned away, by reason
    // (indexed by trellproto::UsmRejection).
    std::array<uint64_t, trellproto::kUsmRejections> usm_rejected{};
    uint64_t discoveries = 0;  // SNMPv3 engine ID discoveries answered with a report

    // Of those rejected, the ones whose community is not accepted.
    uint64_t community_rejected() const;
};

// What the module made of one trap.
struct TrapResult {
    bool kept = false;       // the module's result
    uint64_t documents = 0;  // documents committed for it
    std::string document{};  // the first one's path in the store; "" for none
    std::vector<trellcollect::Outcome> committed{};  // the documents, for their record
};

// Hands one trap to the module.
using TrapHandler = std::function<TrapResult(const TrapRecord*)>;

// What becomes of each trap the receiver accepted once the module is done
// with it: its record (the trap log) and its documents' outputs.  The
// receiver hands every trap it handed to the module to record(), on the
// worker's thread, and every fold window that closes to folded(), as the
// store hands every committed document to its sinks.
class TrapOutcomes {
  public:
    virtual ~TrapOutcomes() = default;

    // How a record went: `why` "" when recorded, with `id` the record's
    // id; else one line saying why not (logged at most once a second):
    // the trap counts as not logged, and an inform is not acknowledged.
    using Recorded = std::function<void(const std::string& why, const std::string& id)>;

    // Records an accepted trap once the handler is done with it, before an
    // inform is acknowledged, and calls `recorded` once it is (or is not):
    // at once or later, on this thread or another, so that the worker
    // goes on to its next trap while this one's record waits for others
    // to share its flush.
    virtual void record(const trellproto::DecodedTrap& trap, const Datagram& datagram,
                        const TrapResult& result, Recorded recorded) = 0;

    // Waits until every record begun so far has called its `recorded`.
    virtual void drain() {}

    // A fold window closed in which `repeats` copies came (the first
    // included) of the trap recorded as `id`: "" when that was recorded,
    // else one line saying why not.
    virtual std::string folded(const std::string& id, uint64_t repeats) = 0;
};

// What the receiver calls while it runs (any may be empty).
struct ReceiverHooks {
    // Each accepted trap's outcome; null: none is recorded (every trap
    // counts as recorded, and folding needs it: a window opens once its
    // first is recorded).
    TrapOutcomes* outcomes = nullptr;
    // Every status_interval seconds, with the counts so far.
    std::function<void(const ReceiverCounts&)> status;
    // When `reload` was set: new accepted communities, or null to keep the
    // old ones.  Called on a thread of its own, one call at a time, so that
    // a slow file never stops reception: traps go on meanwhile under the
    // communities before, and the new ones take over at once when it
    // returns.  A `reload` set during a call starts the next call after it;
    // a stop waits for a call in progress.
    std::function<Communities()> reload;
    // For metrics: on the receiving thread, at most ten times a second and
    // once at the end, the counts so far with the queue's depth and the
    // kernel's drops as of now.
    std::function<void(const ReceiverCounts&)> live;
    // For metrics: on a worker thread, each malformed datagram's reason.
    std::function<void(const std::string& why)> malformed;
};

// Binds one socket per address.  False with a reason when one cannot be
// bound; none is left open then.
bool open_receiver(const ReceiverOptions& options, std::vector<int>* fds, std::string* error);

// Receives traps on its sockets until stopped, and counts what became of
// every datagram.
class Receiver {
  public:
    Receiver(ReceiverOptions options, TrapHandler handler, ReceiverHooks hooks = {});
    ~Receiver();  // closes the sockets open() bound
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Binds one socket per address of the options; false with a reason
    // when one cannot be bound (none is open then).
    bool open(std::string* error);

    // Receives on `fds`, bound elsewhere, instead; they stay open after.
    void use_sockets(const std::vector<int>& fds);

    const std::vector<int>& sockets() const { return _fds; }

    // Receives until `stop` is set or a limit of the options is reached.
    // Then it reads no more than what the sockets held at that moment,
    // hands over every trap already queued, and takes the kernel's drop
    // count last, so that datagrams the kernel took = received +
    // kernel_dropped and received = handed + folded + rejected + malformed
    // + queue_dropped + discoveries.  An inform is acknowledged only once the handler
    // returned true for it and its record was made (or, for a copy that is
    // folded, once its first's was).  Call once.
    ReceiverCounts run(const std::atomic<bool>& stop, std::atomic<bool>* reload = nullptr);

    // The counts so far; any thread, also while run() is under way.
    ReceiverCounts counts() const;

  private:
    // The figures as the threads update them.
    struct Counters {
        std::atomic<uint64_t> received{0}, handed{0}, rejected{0}, malformed{0}, queue_dropped{0},
            kernel_dropped{0}, refused{0}, informs{0}, unacknowledged{0}, documents{0}, unknown{0},
            logged{0}, not_logged{0}, folded{0}, discoveries{0};
        std::array<std::atomic<uint64_t>, trellproto::kUsmRejections> usm_rejected{};
    };

    // What a trap's record needs to finish its handling.
    struct Handled;

    void work();                     // one worker: until the queue is closed and empty
    void handle(const Datagram& d);  // decode, acceptance, the module, its record
    // Its record made (or not): the counts, its fold window, the acknowledgement.
    void recorded(const Handled& h, const std::string& why, const std::string& id);
    // An SNMPv3 datagram: true when `trap` holds a notification to hand on.
    bool decode_v3(const Datagram& d, const std::string& from, trellproto::DecodedTrap* trap);
    void malformed(const Datagram& d, const std::string& from, const std::string& why);
    void send_back(const Datagram& d, const std::vector<unsigned char>& octets) const;
    void send_to(int fd, const sockaddr_storage& to,
                 const std::vector<unsigned char>& octets) const;
    // An inform's answer once kept and recorded, else its count and line.
    void acknowledge(int fd, const sockaddr_storage& to, const std::string& from,
                     const std::vector<unsigned char>& response, bool inform, bool kept,
                     bool recorded);
    // The datagrams waiting on `fd`, at most `most` of them, into the
    // queue with as few calls as the kernel allows; the number read.
    // `wait`: the call waits for the first (up to the socket's receive
    // timeout), then takes what is waiting after it.
    std::size_t receive(int fd, std::size_t most, bool wait = false);
    // Whether run() can wait in the read itself (one socket of its own
    // that blocks, given a receive timeout here) instead of in a poll.
    bool wait_in_read();
    // What `fd` holds now, read in one go: at most 256 datagrams, with a
    // look at `stop` between calls (`wait`: the first waits, as receive's).
    void receive_waiting(int fd, const std::atomic<bool>& stop, bool wait);
    bool stopping(const std::atomic<bool>& stop) const;
    void drain_at_stop();  // what the sockets hold now, then their drop counts
    void report_live();    // the live hook's counts, on the receiving thread

    const ReceiverOptions _options;
    const TrapHandler _handler;
    const ReceiverHooks _hooks;
    std::vector<int> _fds;
    bool _own_fds = false;
    DatagramQueue _queue;
    CommunityAcceptance _acceptance;
    Counters _counters;
    // The kernel's drop count of each socket as of its last datagram read.
    std::map<int, uint32_t> _overflow;
    // What receive reads into: a few datagrams a call.
    struct ReadBuffers;
    std::unique_ptr<ReadBuffers> _read;
    std::chrono::steady_clock::time_point _start;
    // Lines that can repeat thousands of times a second, summed per kind.
    trelllog::RepeatLog _repeats;
    RejectionLog _rejections;  // warnings: once a minute per sender and reason
    // A person watching must see an unknown trap: once a second per
    // identifier, at warning level.
    trelllog::RepeatLog _unknowns;
    // When dedup_window is above 0; last, so that it ends first: its last
    // counts are written through the hooks and noted in the logs above.
    std::unique_ptr<TrapFolder> _folder;
};

// A Receiver on `fds` (bound by open_receiver) run until `stop`.
ReceiverCounts run_receiver(const std::vector<int>& fds, const ReceiverOptions& options,
                            const TrapHandler& handler, const std::atomic<bool>& stop,
                            std::atomic<bool>* reload = nullptr, const ReceiverHooks& hooks = {});

}  // namespace trell

#endif

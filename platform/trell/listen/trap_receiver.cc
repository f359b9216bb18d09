#include "platform/trell/listen/trap_receiver.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/trellproto/notification.h"

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif
#ifndef SO_MEMINFO
#define SO_MEMINFO 55
#endif

namespace trell {

namespace {

// The kernel charges every queued datagram at least this many octets of
// the receive buffer, so the buffer's charge over this bounds the number
// of datagrams it holds.
constexpr uint64_t kLeastDatagramCharge = 256;

// Datagrams read with one call at most.
constexpr std::size_t kReadAtOnce = 32;
// The largest datagram read whole.
constexpr std::size_t kDatagramLimit = 65536;

// The socket's memory figures; false when the kernel gives none.
bool socket_memory(int fd, uint32_t (*info)[SK_MEMINFO_VARS]) {
    socklen_t length = sizeof *info;
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
           length >= sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1);
}

}  // namespace

// One recvmmsg's worth of messages, each with its own buffer, sender and
// control data (the kernel's drop count).
struct Receiver::ReadBuffers {
    std::vector<unsigned char> octets = std::vector<unsigned char>(kReadAtOnce * kDatagramLimit);
    std::array<mmsghdr, kReadAtOnce> messages{};
    std::array<iovec, kReadAtOnce> iov{};
    std::array<sockaddr_storage, kReadAtOnce> sources{};
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint32_t))];
    };
    std::array<Control, kReadAtOnce> control{};
    std::vector<Datagram> batch;
};

// What a trap's record needs to finish its handling on whichever thread
// it is made.
struct Receiver::Handled {
    int fd = -1;
    sockaddr_storage source{};
    std::string from;
    std::string key;  // its fold key, when folding
    bool kept = false;
    bool inform = false;
    std::vector<unsigned char> response;  // an inform's answer
};

bool open_receiver(const ReceiverOptions& options, std::vector<int>* fds, std::string* error) {
    fds->clear();
    for (const auto& where : options.addresses) {
        int fd = -1;
        if (!open_listen_socket(where, options.receive_buffer, &fd, error)) {
            for (int f : *fds) close(f);
            fds->clear();
            return false;
        }
        fds->push_back(fd);
    }
    return !fds->empty();
}

Receiver::Receiver(ReceiverOptions options, TrapHandler handler, ReceiverHooks hooks)
    : _options(std::move(options)),
      _handler(std::move(handler)),
      _hooks(std::move(hooks)),
      _queue(_options.queue),
      _acceptance(_options.accept_any, _options.communities, _hooks.reload),
      _read(std::make_unique<ReadBuffers>()),
      _repeats(2000, trelllog::kHostFacility),
      _unknowns(trelllog::kWarningLevel, trelllog::kHostFacility) {
    if (_options.dedup_window > 0) {
        _folder = std::make_unique<TrapFolder>(
            _options.dedup_window, [this](const std::string& id, uint64_t repeats) {
                const std::string why =
                    _hooks.outcomes != nullptr ? _hooks.outcomes->folded(id, repeats) : "";
                if (!why.empty()) _repeats.note("trap log", why);
            });
    }
}

Receiver::~Receiver() {
    if (_own_fds) {
        for (int fd : _fds) close(fd);
    }
}

bool Receiver::open(std::string* error) {
    if (!open_receiver(_options, &_fds, error)) return false;
    _own_fds = true;
    return true;
}

void Receiver::use_sockets(const std::vector<int>& fds) {
    _fds = fds;
    _own_fds = false;
}

ReceiverCounts Receiver::counts() const {
    ReceiverCounts c;
    c.received = _counters.received;
    c.handed = _counters.handed;
    c.rejected = _counters.rejected;
    c.malformed = _counters.malformed;
    c.queue_dropped = _counters.queue_dropped;
    c.kernel_dropped = _counters.kernel_dropped;
    c.refused = _counters.refused;
    c.informs = _counters.informs;
    c.unacknowledged = _counters.unacknowledged;
    c.documents = _counters.documents;
    c.unknown = _counters.unknown;
    c.logged = _counters.logged;
    c.not_logged = _counters.not_logged;
    c.folded = _counters.folded;
    for (std::size_t i = 0; i < c.usm_rejected.size(); ++i) {
        c.usm_rejected[i] = _counters.usm_rejected[i];
    }
    c.discoveries = _counters.discoveries;
    return c;
}

uint64_t ReceiverCounts::community_rejected() const {
    uint64_t usm = 0;
    for (uint64_t n : usm_rejected) usm += n;
    return rejected - usm;
}

void Receiver::work() {
    std::vector<Datagram> taken;
    while (_queue.pop(&taken, DatagramQueue::kTake))
        for (const Datagram& d : taken) handle(d);
}

void Receiver::handle(const Datagram& d) {
    trellproto::DecodedTrap trap;
    std::string why;
    const std::string from = trellproto::address_text(d.source);
    if (_options.usm != nullptr && trellproto::is_v3_message(d.data)) {
        if (!decode_v3(d, from, &trap)) return;
    } else if (!trap.decode(d.data, d.source, &why)) {
        malformed(d, from, why);
        return;
    } else if (!_acceptance.accepts(trap.community())) {
        // The community itself is never logged.
        _rejections.note(from, "community",
                         "trell listen: rejected a trap from " + from + ": community not accepted");
        ++_counters.rejected;
        return;
    }
    auto h = std::make_shared<Handled>();
    if (_folder != nullptr) {
        h->key = fold_key(trap, d.source);
        if (_folder->claim(h->key) == TrapFolder::Claim::Copy) {
            // Its first is recorded: an inform copy is acknowledged at once.
            ++_counters.folded;
            acknowledge(d.fd, d.source, from, trap.response(), trap.is_inform(), true, true);
            return;
        }
    }
    const TrapResult result = _handler(trap.record());
    if (!result.kept) ++_counters.refused;
    _counters.documents += result.documents;
    if (result.kept && result.documents == 0) {
        ++_counters.unknown;
        const std::string id = trellproto::enterprise_text(*trap.record());
        _unknowns.note("unknown " + id,
                       "trell listen: unknown trap " + id + " from " + from + ", no document");
    }
    h->fd = d.fd;
    h->source = d.source;
    h->from = from;
    h->kept = result.kept;
    h->inform = trap.is_inform();
    if (h->inform) h->response = trap.response();
    if (_hooks.outcomes == nullptr) {
        recorded(*h, "", "");
        return;
    }
    // The worker goes on to its next datagram; the record finishes this
    // one's handling once its group is on disk.
    _hooks.outcomes->record(trap, d, result,
                            [this, h](const std::string& not_logged, const std::string& id) {
                                recorded(*h, not_logged, id);
                            });
}

void Receiver::recorded(const Handled& h, const std::string& why, const std::string& id) {
    const bool logged = why.empty();
    if (_hooks.outcomes != nullptr) {
        if (logged) {
            ++_counters.logged;
        } else {
            _repeats.note("trap log", why);
            ++_counters.not_logged;
        }
    }
    if (_folder != nullptr) _folder->settle(h.key, h.kept && logged, id);
    acknowledge(h.fd, h.source, h.from, h.response, h.inform, h.kept, logged);
    ++_counters.handed;
}

void Receiver::malformed(const Datagram& d, const std::string& from, const std::string& why) {
    _repeats.note("malformed: " + why, "trell listen: dropped a datagram of " +
                                           std::to_string(d.data.size()) + " octets from " + from +
                                           ": " + why);
    ++_counters.malformed;
    if (_hooks.malformed) _hooks.malformed(why);
}

bool Receiver::decode_v3(const Datagram& d, const std::string& from,
                         trellproto::DecodedTrap* trap) {
    const trellproto::UsmOutcome outcome = _options.usm->decode(d.data, d.source, trap);
    // A report (discovery, or why a request was turned away) goes back at
    // once, as net-snmp's own receivers answer.
    if (!outcome.reply.empty()) send_back(d, outcome.reply);
    switch (outcome.kind) {
        case trellproto::UsmOutcome::Kind::Notification:
            return true;
        case trellproto::UsmOutcome::Kind::Discovery:
            ++_counters.discoveries;
            return false;
        case trellproto::UsmOutcome::Kind::Rejected: {
            // Neither the user's name nor anything of its keys is logged.
            const char* reason = trellproto::usm_rejection_text(outcome.reason);
            _rejections.note(
                from, reason,
                "trell listen: rejected an SNMPv3 message from " + from + ": " + reason);
            ++_counters.usm_rejected[static_cast<std::size_t>(outcome.reason)];
            ++_counters.rejected;
            return false;
        }
        case trellproto::UsmOutcome::Kind::Malformed:
            break;
    }
    malformed(d, from, outcome.why);
    return false;
}

void Receiver::send_back(const Datagram& d, const std::vector<unsigned char>& octets) const {
    send_to(d.fd, d.source, octets);
}

void Receiver::send_to(int fd, const sockaddr_storage& to,
                       const std::vector<unsigned char>& octets) const {
    const socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
}

void Receiver::acknowledge(int fd, const sockaddr_storage& to, const std::string& from,
                           const std::vector<unsigned char>& response, bool inform, bool kept,
                           bool recorded) {
    if (!inform) return;
    // Acknowledged only once kept and recorded: otherwise the sender retries.
    if (kept && recorded) {
        send_to(fd, to, response);
        ++_counters.informs;
    } else if (kept) {
        _repeats.note("unacknowledged, not logged",
                      "trell listen: an inform from " + from +
                          " could not be logged and is not acknowledged");
        ++_counters.unacknowledged;
    } else {
        _repeats.note("unacknowledged", "trell listen: an inform from " + from +
                                            " was not kept by the module and is not acknowledged");
        ++_counters.unacknowledged;
    }
}

std::size_t Receiver::receive(int fd, std::size_t most, bool wait) {
    ReadBuffers& r = *_read;
    const std::size_t asked = std::min(most, kReadAtOnce);
    for (std::size_t i = 0; i < asked; ++i) {
        r.iov[i] = iovec{r.octets.data() + i * kDatagramLimit, kDatagramLimit};
        msghdr& m = r.messages[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &r.sources[i];
        m.msg_namelen = sizeof r.sources[i];
        m.msg_iov = &r.iov[i];
        m.msg_iovlen = 1;
        m.msg_control = r.control[i].bytes;
        m.msg_controllen = sizeof r.control[i].bytes;
        r.messages[i].msg_len = 0;
    }
    const int n = recvmmsg(fd, r.messages.data(), static_cast<unsigned>(asked),
                           wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
        msghdr& m = r.messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                _overflow[fd] = count;
            }
        }
        Datagram d;
        d.fd = fd;
        d.time = now;
        d.source = r.sources[i];
        const unsigned char* at = r.octets.data() + static_cast<std::size_t>(i) * kDatagramLimit;
        d.data.assign(at, at + r.messages[i].msg_len);
        r.batch.push_back(std::move(d));
    }
    _counters.received += static_cast<uint64_t>(n);
    const std::size_t dropped = _queue.push(&r.batch);
    if (dropped > 0) {
        _counters.queue_dropped += dropped;
        for (std::size_t i = 0; i < dropped; ++i)
            _repeats.note("queue full", "trell listen: queue full, dropped a datagram");
    }
    return static_cast<std::size_t>(n);
}

bool Receiver::stopping(const std::atomic<bool>& stop) const {
    if (stop.load()) return true;
    const uint64_t handled = _counters.handed + _counters.folded + _counters.rejected +
                             _counters.malformed + _counters.discoveries;
    if (_options.count > 0 && handled + _counters.queue_dropped >= _options.count) return true;
    return _options.duration > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count() >=
               _options.duration;
}

// Stopped: what the socket holds at this moment is read and handled too,
// and nothing that arrives after it.  Its buffer charge bounds the number
// of datagrams it holds, so a sender that goes on cannot keep the receiver
// reading.
void Receiver::drain_at_stop() {
    for (int fd : _fds) {
        uint32_t memory[SK_MEMINFO_VARS] = {};
        uint64_t left = _options.queue + 1;
        if (socket_memory(fd, &memory)) {
            left = memory[SK_MEMINFO_RMEM_ALLOC] / kLeastDatagramCharge + 1;
        }
        while (left > 0) {
            const std::size_t n = receive(fd, left);
            if (n == 0) break;
            left -= n;
        }
        // The drop count is read right after the last datagram: every
        // datagram the kernel took until now is either received or counted.
        if (socket_memory(fd, &memory)) {
            _counters.kernel_dropped += memory[SK_MEMINFO_DROPS];
        } else if (_overflow.count(fd) != 0) {
            _counters.kernel_dropped += _overflow[fd];
        }
    }
}

// The counts for metrics, with what only the receiving thread may look at
// now: the queue's depth and the kernel's drops so far.
void Receiver::report_live() {
    ReceiverCounts c = counts();
    c.queued = _queue.size();
    for (int fd : _fds) {
        uint32_t memory[SK_MEMINFO_VARS] = {};
        if (socket_memory(fd, &memory)) {
            c.kernel_dropped += memory[SK_MEMINFO_DROPS];
        } else if (_overflow.count(fd) != 0) {
            c.kernel_dropped += _overflow[fd];
        }
    }
    _hooks.live(c);
}

bool Receiver::wait_in_read() {
    if (!_own_fds || _fds.size() != 1) return false;
    const int flags = fcntl(_fds[0], F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return false;
    // As long as the poll's: the stop and the housekeeping are looked at
    // as often.
    const timeval most{0, 50 * 1000};
    return setsockopt(_fds[0], SOL_SOCKET, SO_RCVTIMEO, &most, sizeof most) == 0;
}

void Receiver::receive_waiting(int fd, const std::atomic<bool>& stop, bool wait) {
    for (std::size_t read = 0; read < 256 && !stop.load();) {
        const std::size_t n = receive(fd, kReadAtOnce, wait && read == 0);
        read += n;
        // Fewer than asked: the socket is empty for now.
        if (n < kReadAtOnce) break;
    }
}

ReceiverCounts Receiver::run(const std::atomic<bool>& stop, std::atomic<bool>* reload) {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < (_options.workers > 0 ? _options.workers : 1); ++i) {
        workers.emplace_back([this] { work(); });
    }
    _start = std::chrono::steady_clock::now();
    auto last_flush = _start;
    auto last_status = _start;
    auto last_live = _start;
    std::vector<pollfd> polled;
    for (int fd : _fds) polled.push_back(pollfd{fd, POLLIN, 0});
    const bool in_read = wait_in_read();
    while (!stopping(stop)) {
        if (in_read) {
            // One call a wake-up: the read waits for the first datagram.
            receive_waiting(_fds[0], stop, true);
        } else {
            for (auto& p : polled) p.revents = 0;
            if (poll(polled.data(), polled.size(), 50) > 0) {
                for (const auto& p : polled)
                    if ((p.revents & POLLIN) != 0) receive_waiting(p.fd, stop, false);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= std::chrono::milliseconds(200)) {
            _repeats.flush();
            _unknowns.flush();
            _rejections.flush();
            last_flush = now;
        }
        // The reread of the communities, off this thread: reading a file
        // may take long, and meanwhile the kernel would drop what it
        // cannot queue.
        _acceptance.poll(reload);
        if (_options.status_interval > 0 && _hooks.status &&
            std::chrono::duration<double>(now - last_status).count() >= _options.status_interval) {
            _hooks.status(counts());
            last_status = now;
        }
        if (_hooks.live && now - last_live >= std::chrono::milliseconds(100)) {
            report_live();
            last_live = now;
        }
    }
    drain_at_stop();
    _queue.close();
    for (auto& w : workers) w.join();
    // Every trap's record made, or not: its count, its window settled.
    if (_hooks.outcomes != nullptr) _hooks.outcomes->drain();
    // The open windows close now: their counts are written before the end.
    if (_folder != nullptr) _folder->close_all();
    _acceptance.finish();
    _repeats.flush(true);
    _unknowns.flush(true);
    _rejections.flush(true);
    const ReceiverCounts final_counts = counts();
    if (_hooks.live) _hooks.live(final_counts);
    return final_counts;
}

ReceiverCounts run_receiver(const std::vector<int>& fds, const ReceiverOptions& options,
                            const TrapHandler& handler, const std::atomic<bool>& stop,
                            std::atomic<bool>* reload, const ReceiverHooks& hooks) {
    Receiver receiver(options, handler, hooks);
    receiver.use_sockets(fds);
    return receiver.run(stop, reload);
}

}  // namespace trell

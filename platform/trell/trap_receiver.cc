#include "platform/trell/trap_receiver.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/notification.h"
#include "platform/trellproto/peer_address.h"

#ifndef SO_RXQ_OVFL
// Defined only for system headers that lack the name.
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

// The socket's memory figures; false when the kernel gives none.
bool socket_memory(int fd, uint32_t (*info)[SK_MEMINFO_VARS]) {
    // The kernel sets length to what it filled in. The check makes sure that this reaches the drop
    // count, which callers read.
    socklen_t length = sizeof *info;
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
           length >= sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1);
}

struct Datagram {
    std::vector<unsigned char> data;
    sockaddr_storage source;
    int fd = -1;  // the socket it came in on, where an acknowledgement goes
};

// The bounded queue between the receiving thread and the workers.
class DatagramQueue {
  public:
    explicit DatagramQueue(std::size_t capacity) : _capacity(capacity) {}

    // False when the queue is full: the datagram is dropped.
    bool push(Datagram&& d) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_items.size() >= _capacity) return false;
            _items.push_back(std::move(d));
        }
        _cv.notify_one();
        return true;
    }

    // False once closed and empty.
    bool pop(Datagram* out) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return !_items.empty() || _closed; });
        if (_items.empty()) return false;
        *out = std::move(_items.front());
        _items.pop_front();
        return true;
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closed = true;
        }
        _cv.notify_all();
    }

  private:
    std::size_t _capacity;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Datagram> _items;
    bool _closed = false;
};

}  // namespace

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
    if (a.transport == PeerAddress::Transport::Tcp) {
        *why = text + ": traps are received over UDP only";
        return false;
    }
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

namespace {

bool open_one(const ListenAddress& where, int receive_buffer, int* fd, std::string* error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, where.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(where.port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, where.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(where.port));
        length = sizeof *v6;
    } else {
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
    if (setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int on = 1;
    setsockopt(*fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (bind(*fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        *error = "cannot listen on " + where.text() + ": " + std::strerror(errno);
        close(*fd);
        return false;
    }
    return true;
}

}  // namespace

bool open_receiver(const ReceiverOptions& options, std::vector<int>* fds, std::string* error) {
    fds->clear();
    for (const auto& where : options.addresses) {
        int fd = -1;
        if (!open_one(where, options.receive_buffer, &fd, error)) {
            for (int f : *fds) close(f);
            fds->clear();
            return false;
        }
        fds->push_back(fd);
    }
    return !fds->empty();
}

ReceiverCounts run_receiver(const std::vector<int>& fds, const ReceiverOptions& options,
                            const TrapHandler& handler, const std::atomic<bool>& stop,
                            std::atomic<bool>* reload, const ReceiverHooks& hooks) {
    std::atomic<uint64_t> handed{0}, refused{0}, rejected{0}, malformed{0}, informs{0},
        unacknowledged{0}, documents{0}, unknown{0};
    Communities communities = options.communities;
    std::mutex communities_mutex;
    auto accepted = [&](const std::string& community) {
        std::lock_guard<std::mutex> lock(communities_mutex);
        return communities != nullptr && communities->count(community) != 0;
    };
    // A person watching must see an unknown trap: once a second per
    // identifier, at warning level.
    trelllog::RepeatLog unknowns(trelllog::kWarningLevel, trelllog::kHostFacility);
    DatagramQueue queue(options.queue);
    trelllog::RepeatLog repeats(2000, trelllog::kHostFacility);
    auto handled = [&] { return handed.load() + rejected.load() + malformed.load(); };

    auto worker = [&] {
        Datagram d;
        while (queue.pop(&d)) {
            trellproto::DecodedTrap trap;
            std::string why;
            const std::string from = trellproto::address_text(d.source);
            if (!trap.decode(d.data, d.source, &why)) {
                repeats.note("malformed: " + why, "trell listen: dropped a datagram of " +
                                                      std::to_string(d.data.size()) +
                                                      " octets from " + from + ": " + why);
                ++malformed;
                continue;
            }
            if (!options.accept_any && !accepted(trap.community())) {
                // The community itself is never logged.
                repeats.note("rejected", "trell listen: rejected a trap from " + from +
                                             ": community not accepted");
                ++rejected;
                continue;
            }
            const TrapResult result = handler(trap.record());
            const bool kept = result.kept;
            if (!kept) ++refused;
            documents += result.documents;
            if (kept && result.documents == 0) {
                ++unknown;
                const std::string id = trellproto::enterprise_text(*trap.record());
                unknowns.note("unknown " + id, "trell listen: unknown trap " + id + " from " +
                                                   from + ", no document");
            }
            if (trap.is_inform()) {
                // Acknowledged only once kept: otherwise the sender retries.
                if (kept) {
                    const socklen_t len =
                        d.source.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                    sendto(d.fd, trap.response().data(), trap.response().size(), 0,
                           reinterpret_cast<const sockaddr*>(&d.source), len);
                    ++informs;
                } else {
                    repeats.note("unacknowledged",
                                 "trell listen: an inform from " + from +
                                     " was not kept by the module and is not acknowledged");
                    ++unacknowledged;
                }
            }
            ++handed;
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < (options.workers > 0 ? options.workers : 1); ++i) {
        workers.emplace_back(worker);
    }

    ReceiverCounts counts;
    // The kernel's drop count of each socket as of its last datagram read.
    std::map<int, uint32_t> overflow;
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> buffer(65536);
    // Reads one datagram without waiting and queues it; false when none.
    auto receive_one = [&](int fd) {
        Datagram d;
        d.fd = fd;
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        msghdr msg{};
        msg.msg_name = &d.source;
        msg.msg_namelen = sizeof d.source;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                overflow[fd] = count;
            }
        }
        ++counts.received;
        d.data.assign(buffer.data(), buffer.data() + n);
        if (!queue.push(std::move(d))) {
            ++counts.queue_dropped;
            repeats.note("queue full", "trell listen: queue full, dropped a datagram");
        }
        return true;
    };
    auto stopping = [&] {
        if (stop.load()) return true;
        if (options.count > 0 && handled() + counts.queue_dropped >= options.count) return true;
        return options.duration > 0 &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                   options.duration;
    };
    auto snapshot = [&] {
        ReceiverCounts c = counts;
        c.handed = handed;
        c.refused = refused;
        c.rejected = rejected;
        c.malformed = malformed;
        c.informs = informs;
        c.unacknowledged = unacknowledged;
        c.documents = documents;
        c.unknown = unknown;
        return c;
    };
    // The reread of the communities, off this thread: reading a file may
    // take long, and meanwhile the kernel would drop what it cannot queue.
    std::thread rereader;
    std::atomic<bool> rereading{false};
    auto reread = [&] {
        Communities fresh = hooks.reload();
        if (fresh != nullptr) {
            std::lock_guard<std::mutex> lock(communities_mutex);
            communities = std::move(fresh);
        }
        rereading = false;
    };
    auto start_reread = [&] {
        if (!hooks.reload) {
            reload->store(false);
            return;
        }
        // One at a time: a request that comes meanwhile waits for its end.
        if (rereading.load() || !reload->exchange(false)) return;
        if (rereader.joinable()) rereader.join();
        rereading = true;
        try {
            rereader = std::thread(reread);
        } catch (const std::system_error&) {
            reread();  // no thread to be had: here, late rather than never
        }
    };
    auto last_flush = start;
    auto last_status = start;
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    while (!stopping()) {
        for (auto& p : polled) p.revents = 0;
        if (poll(polled.data(), polled.size(), 50) > 0) {
            // What is waiting is read in one go, with a look at the stop
            // conditions between datagrams.
            for (const auto& p : polled) {
                if ((p.revents & POLLIN) == 0) continue;
                for (int i = 0; i < 256 && receive_one(p.fd) && !stop.load(); ++i) {
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= std::chrono::milliseconds(200)) {
            repeats.flush();
            unknowns.flush();
            last_flush = now;
        }
        if (reload != nullptr && reload->load()) start_reread();
        if (options.status_interval > 0 && hooks.status &&
            std::chrono::duration<double>(now - last_status).count() >= options.status_interval) {
            hooks.status(snapshot());
            last_status = now;
        }
    }
    // Stopped: what the socket holds at this moment is read and handled
    // too, and nothing that arrives after it.  Its buffer charge bounds the
    // number of datagrams it holds, so a sender that goes on cannot keep
    // the receiver reading.
    for (int fd : fds) {
        uint32_t memory[SK_MEMINFO_VARS] = {};
        uint64_t left = options.queue + 1;
        if (socket_memory(fd, &memory)) {
            left = memory[SK_MEMINFO_RMEM_ALLOC] / kLeastDatagramCharge + 1;
        }
        while (left-- > 0 && receive_one(fd)) {
        }
        // The drop count is read right after the last datagram: every
        // datagram the kernel took until now is either received or counted.
        if (socket_memory(fd, &memory)) {
            counts.kernel_dropped += memory[SK_MEMINFO_DROPS];
        } else if (overflow.count(fd) != 0) {
            counts.kernel_dropped += overflow[fd];
        }
    }
    queue.close();
    for (auto& w : workers) w.join();
    if (rereader.joinable()) rereader.join();
    repeats.flush(true);
    unknowns.flush(true);
    return snapshot();
}

}  // namespace trell

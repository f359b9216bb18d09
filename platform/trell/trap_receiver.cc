#include "platform/trell/trap_receiver.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/log.h"
#include "platform/trell/trap_record_builder.h"
#include "platform/trelllog/trelllog.h"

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

// The socket's memory figures; false when the kernel gives none.
bool socket_memory(int fd, uint32_t (*info)[SK_MEMINFO_VARS]) {
    socklen_t length = sizeof *info;
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
           length >= sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1);
}

struct Datagram {
    std::vector<unsigned char> data;
    sockaddr_storage source;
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

bool open_receiver(const ReceiverOptions& options, int* fd, std::string* error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, options.bind.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(options.port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, options.bind.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(options.port));
        length = sizeof *v6;
    } else {
        *error = "cannot listen on " + options.bind + ": not an IPv4 or IPv6 address";
        return false;
    }
    *fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const int size = options.receive_buffer;
    if (setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int on = 1;
    setsockopt(*fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (bind(*fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        *error = "cannot listen on " + options.bind + " port " + std::to_string(options.port) +
                 ": " + std::strerror(errno);
        close(*fd);
        return false;
    }
    return true;
}

ReceiverCounts run_receiver(int fd, const ReceiverOptions& options, const TrapHandler& handler,
                            const std::atomic<bool>& stop) {
    std::atomic<uint64_t> handed{0}, refused{0}, rejected{0}, malformed{0}, informs{0},
        unacknowledged{0};
    DatagramQueue queue(options.queue);
    trelllog::RepeatLog repeats(2000, trelllog::kHostFacility);
    auto handled = [&] { return handed.load() + rejected.load() + malformed.load(); };

    auto worker = [&] {
        Datagram d;
        while (queue.pop(&d)) {
            DecodedTrap trap;
            std::string why;
            const std::string from = address_text(d.source);
            if (!trap.decode(d.data, d.source, &why)) {
                repeats.note("malformed: " + why, "trell listen: dropped a datagram of " +
                                                      std::to_string(d.data.size()) +
                                                      " octets from " + from + ": " + why);
                ++malformed;
                continue;
            }
            if (!options.accept_any && options.communities.count(trap.community()) == 0) {
                // The community itself is never logged.
                repeats.note("rejected", "trell listen: rejected a trap from " + from +
                                             ": community not accepted");
                ++rejected;
                continue;
            }
            const bool kept = handler(trap.record());
            if (!kept) ++refused;
            if (trap.is_inform()) {
                // Acknowledged only once kept: otherwise the sender retries.
                if (kept) {
                    const socklen_t len =
                        d.source.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                    sendto(fd, trap.response().data(), trap.response().size(), 0,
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
    uint32_t overflow = 0;  // the kernel's drop count as of the last datagram read
    bool overflow_seen = false;
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> buffer(65536);
    // Reads one datagram without waiting and queues it; false when none.
    auto receive_one = [&] {
        Datagram d;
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
                std::memcpy(&overflow, CMSG_DATA(c), sizeof overflow);
                overflow_seen = true;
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
    auto last_flush = start;
    while (!stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            // What is waiting is read in one go, with a look at the stop
            // conditions between datagrams.
            for (int i = 0; i < 256 && receive_one() && !stop.load(); ++i) {
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= std::chrono::milliseconds(200)) {
            repeats.flush();
            last_flush = now;
        }
    }
    // Stopped: what the socket holds at this moment is read and handled
    // too, and nothing that arrives after it.  Its buffer charge bounds the
    // number of datagrams it holds, so a sender that goes on cannot keep
    // the receiver reading.
    uint32_t memory[SK_MEMINFO_VARS] = {};
    uint64_t left = options.queue + 1;
    if (socket_memory(fd, &memory)) left = memory[SK_MEMINFO_RMEM_ALLOC] / kLeastDatagramCharge + 1;
    while (left-- > 0 && receive_one()) {
    }
    // The drop count is read right after the last datagram: every datagram
    // the kernel took until now is either received or counted here.
    if (socket_memory(fd, &memory)) {
        counts.kernel_dropped = memory[SK_MEMINFO_DROPS];
    } else if (overflow_seen) {
        counts.kernel_dropped = overflow;
    }
    queue.close();
    for (auto& w : workers) w.join();
    repeats.flush(true);
    counts.handed = handed;
    counts.refused = refused;
    counts.rejected = rejected;
    counts.malformed = malformed;
    counts.informs = informs;
    counts.unacknowledged = unacknowledged;
    return counts;
}

}  // namespace trell

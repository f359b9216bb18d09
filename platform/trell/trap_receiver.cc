#include "platform/trell/trap_receiver.h"

#include <arpa/inet.h>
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

namespace trell {

namespace {

constexpr int kReceiveBuffer = 16 * 1024 * 1024;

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
    const int size = kReceiveBuffer;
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
    std::atomic<uint64_t> handed{0}, rejected{0}, malformed{0}, informs{0};
    DatagramQueue queue(options.queue);
    auto handled = [&] { return handed.load() + rejected.load() + malformed.load(); };

    auto worker = [&] {
        Datagram d;
        while (queue.pop(&d)) {
            DecodedTrap trap;
            std::string why;
            const std::string from = address_text(d.source);
            if (!trap.decode(d.data, d.source, &why)) {
                logMessage(2000, trelllog::kHostFacility,
                           "trell listen: dropped a datagram of %zu octets from %s: %s\n",
                           d.data.size(), from.c_str(), why.c_str());
                ++malformed;
                continue;
            }
            if (!options.accept_any && options.communities.count(trap.community()) == 0) {
                // The community itself is never logged.
                logMessage(2000, trelllog::kHostFacility,
                           "trell listen: rejected a trap from %s: community not accepted\n",
                           from.c_str());
                ++rejected;
                continue;
            }
            if (trap.is_inform()) {
                const socklen_t len =
                    d.source.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                sendto(fd, trap.response().data(), trap.response().size(), 0,
                       reinterpret_cast<const sockaddr*>(&d.source), len);
                ++informs;
            }
            handler(trap.record());
            ++handed;
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < (options.workers > 0 ? options.workers : 1); ++i) {
        workers.emplace_back(worker);
    }

    ReceiverCounts counts;
    uint32_t kernel_drops = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> buffer(65536);
    auto receive_one = [&](int flags) {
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
        const ssize_t n = recvmsg(fd, &msg, flags);
        if (n < 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::memcpy(&kernel_drops, CMSG_DATA(c), sizeof kernel_drops);
            }
        }
        ++counts.received;
        d.data.assign(buffer.data(), buffer.data() + n);
        if (!queue.push(std::move(d))) {
            ++counts.queue_dropped;
            logMessage(2000, trelllog::kHostFacility,
                       "trell listen: queue full, dropped a datagram\n");
        }
        return true;
    };
    for (;;) {
        if (stop.load()) break;
        if (options.count > 0 && handled() + counts.queue_dropped >= options.count) break;
        if (options.duration > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                options.duration) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        receive_one(MSG_DONTWAIT);
    }
    // Everything the kernel already holds for us is received and handled too.
    if (options.count == 0) {
        while (receive_one(MSG_DONTWAIT)) {
        }
    }
    queue.close();
    for (auto& w : workers) w.join();
    counts.handed = handed;
    counts.rejected = rejected;
    counts.malformed = malformed;
    counts.informs = informs;
    counts.kernel_dropped = kernel_drops;
    return counts;
}

}  // namespace trell

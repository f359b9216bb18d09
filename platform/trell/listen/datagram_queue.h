// The bounded queue between the receiver's reading thread and its workers.
#ifndef TRELL_LISTEN_DATAGRAM_QUEUE_H
#define TRELL_LISTEN_DATAGRAM_QUEUE_H

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace trell {

// One datagram as read from a socket.
struct Datagram {
    std::vector<unsigned char> data;
    sockaddr_storage source;
    int fd = -1;  // the socket it came in on, where an acknowledgement goes
    std::chrono::system_clock::time_point time;  // when it was read
};

// A queue of at most `capacity` datagrams; any thread may push and pop.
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

    // Waits for a datagram; false once closed and empty.
    bool pop(Datagram* out) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return !_items.empty() || _closed; });
        if (_items.empty()) return false;
        *out = std::move(_items.front());
        _items.pop_front();
        return true;
    }

    // The datagrams waiting now.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items.size();
    }

    // No more pushes: pop returns what is left, then false.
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

}  // namespace trell

#endif

// The bounded queue between the receiver's reading thread and its workers.
#ifndef TRELL_LISTEN_DATAGRAM_QUEUE_H
#define TRELL_LISTEN_DATAGRAM_QUEUE_H

#include <sys/socket.h>

#include <algorithm>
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
// Datagrams come and go a few at a time, so that a burst costs a wake-up
// per few datagrams, not one each.
class DatagramQueue {
  public:
    // A waiting popper takes at most this many at once.
    static constexpr std::size_t kTake = 8;

    explicit DatagramQueue(std::size_t capacity) : _capacity(capacity) {}

    // False when the queue is full: the datagram is dropped.
    bool push(Datagram&& d) {
        std::vector<Datagram> one;
        one.push_back(std::move(d));
        return push(&one) == 0;
    }

    // Queues each of *batch while there is room, then wakes a popper for
    // every kTake of them; the number that found the queue full (the
    // last ones), dropped.  *batch is left empty.
    std::size_t push(std::vector<Datagram>* batch) {
        std::size_t taken = 0, wake = 0;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto& d : *batch) {
                if (_items.size() >= _capacity) break;
                _items.push_back(std::move(d));
                ++taken;
            }
            wake = std::min(_idle, (taken + kTake - 1) / kTake);
        }
        const std::size_t dropped = batch->size() - taken;
        batch->clear();
        for (std::size_t i = 0; i < wake; ++i) _cv.notify_one();
        return dropped;
    }

    // Waits for a datagram; false once closed and empty.
    bool pop(Datagram* out) {
        std::vector<Datagram> one;
        if (!pop(&one, 1)) return false;
        *out = std::move(one.front());
        return true;
    }

    // Waits for a datagram, then takes up to `most` of those waiting (in
    // *out, emptied first); false once closed and empty.
    bool pop(std::vector<Datagram>* out, std::size_t most) {
        out->clear();
        std::unique_lock<std::mutex> lock(_mutex);
        ++_idle;
        _cv.wait(lock, [this] { return !_items.empty() || _closed; });
        --_idle;
        if (_items.empty()) return false;
        for (std::size_t i = 0; i < most && !_items.empty(); ++i) {
            out->push_back(std::move(_items.front()));
            _items.pop_front();
        }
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
    std::size_t _idle = 0;  // poppers waiting
    bool _closed = false;
};

}  // namespace trell

#endif

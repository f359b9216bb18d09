// Storms folded: copies of one trap that come within a window of the first
// are counted against the first instead of being handled again.
#ifndef TRELL_LISTEN_TRAP_FOLD_H
#define TRELL_LISTEN_TRAP_FOLD_H

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trellproto {
class DecodedTrap;
}

namespace trell {

// What makes two traps copies of one: the sender's address (not its
// port), the trap's OID, the agent address of a v1 trap or
// snmpTrapAddress.0, and the OID, type and value of every binding, leaving
// out time stamps: sysUpTime.0 and every TimeTicks value.  A digest, 32
// octets.
std::string fold_key(const trellproto::DecodedTrap& trap, const sockaddr_storage& source);

class TrapFolder {
  public:
    // Called when a window closes in which copies came, with the id the
    // first one was recorded under and the number of copies in all (the
    // first included); on the folder's own thread, or on the thread of a
    // claim or a settle that finds the window over.
    using Closed = std::function<void(const std::string& id, uint64_t repeats)>;

    TrapFolder(double window_seconds, Closed closed);
    ~TrapFolder();  // close_all(), then the folder's thread ends
    TrapFolder(const TrapFolder&) = delete;
    TrapFolder& operator=(const TrapFolder&) = delete;

    enum class Claim {
        First,  // handle it, then settle(key, ...)
        Copy,   // a copy of a first recorded in the window: counted, handled no further
    };

    // A trap of `key` arrives.  A copy of a first still being handled waits
    // for its settle; when the first is not recorded, the copy becomes the
    // first.  A window lasts `window_seconds` from its first's claim.
    Claim claim(const std::string& key);

    // The first of `key` is handled: recorded under `id` (its window is
    // open), or not (`recorded` false: no window, a waiting copy takes
    // over).
    void settle(const std::string& key, bool recorded, const std::string& id);

    // Closes every window at once (at the stop).
    void close_all();

    std::size_t open_windows() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point end;
        uint64_t generation = 0;
        bool settled = false;
        bool over = false;  // its end came before its settle
        std::string id;
        uint64_t copies = 1;  // the first included
    };
    using Report = std::pair<std::string, uint64_t>;  // id, copies

    void run();  // the folder's thread: closes windows at their end
    // Closes the window of `key` (the lock held), adding its count to
    // `reports` when copies came.
    void close_locked(std::unordered_map<std::string, Window>::iterator at,
                      std::vector<Report>* reports);
    void report(const std::vector<Report>& reports);

    const Clock::duration _window;
    const Closed _closed;
    mutable std::mutex _mutex;
    std::condition_variable _settled;  // a first was settled
    std::condition_variable _wake;     // the folder's thread: a new window, or the end
    std::unordered_map<std::string, Window> _windows;
    // Windows in the order they end (all last as long).
    struct End {
        Clock::time_point at;
        std::string key;
        uint64_t generation;
    };
    std::deque<End> _ends;
    uint64_t _generation = 0;
    bool _ending = false;
    std::thread _thread;
};

}  // namespace trell

#endif

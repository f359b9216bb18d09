// The warnings of trell listen about traps it turned away (a community not
// accepted, an SNMPv3 digest that does not match...): a misconfigured
// device shows in the journal, but a flood of them does not fill it.
#ifndef TRELL_LISTEN_REJECTION_LOG_H
#define TRELL_LISTEN_REJECTION_LOG_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace trell {

// At most one warning line a period (a minute) for each sender and reason.
// The first rejection of a pair is written at once, on standard error at
// priority warning (the journal) and in the log; the ones that follow
// within the period are counted, and the next line of that pair carries
// the count since the last one: "<message> (N times in the last S s)",
// "(once in the last S s)".
// Beyond kSenders pairs, the rest are summed under one ("other senders").
// Thread-safe.
class RejectionLog {
  public:
    static constexpr std::size_t kSenders = 1024;

    explicit RejectionLog(std::chrono::milliseconds period = std::chrono::minutes(1));
    RejectionLog(const RejectionLog&) = delete;
    RejectionLog& operator=(const RejectionLog&) = delete;

    // One rejection of a datagram from `sender` for `reason`; `message`
    // is its line, which names both (never a community or a user).
    void note(const std::string& sender, const std::string& reason, const std::string& message);

    // Writes the counts whose period has passed, or every count when `all`
    // (at the stop).
    void flush(bool all = false);

  private:
    using Clock = std::chrono::steady_clock;
    struct Pair {
        Clock::time_point written{};
        uint64_t pending = 0;
        std::string message;
    };
    static void write(Pair& p, Clock::time_point now);

    const Clock::duration _period;
    std::mutex _mutex;
    std::map<std::pair<std::string, std::string>, Pair> _pairs;
};

}  // namespace trell

#endif

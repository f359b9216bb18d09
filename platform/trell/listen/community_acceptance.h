// Which communities trell listen acts on, and their reread on request off
// the receiving thread.
#ifndef TRELL_LISTEN_COMMUNITY_ACCEPTANCE_H
#define TRELL_LISTEN_COMMUNITY_ACCEPTANCE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace trell {

using Communities = std::shared_ptr<const std::set<std::string>>;

class CommunityAcceptance {
  public:
    // Accepts every community when `any`, else those of `communities`.
    // `reread` gives new communities, or null to keep the old ones; empty
    // when there is nothing to reread.
    CommunityAcceptance(bool any, Communities communities, std::function<Communities()> reread);
    ~CommunityAcceptance();  // waits for a reread under way
    CommunityAcceptance(const CommunityAcceptance&) = delete;
    CommunityAcceptance& operator=(const CommunityAcceptance&) = delete;

    // Whether a trap of `community` is acted on; any thread.
    bool accepts(const std::string& community) const;

    // When `requested` is set and no reread is under way: clears it and
    // rereads on a thread of its own, so that a slow file never stops
    // reception.  The communities before stay in force until the reread
    // returns; a request made meanwhile starts the next reread after it.
    void poll(std::atomic<bool>* requested);

    // Waits for a reread under way.
    void finish();

  private:
    void reread();

    const bool _any;
    const std::function<Communities()> _reread;
    mutable std::mutex _mutex;
    Communities _communities;
    std::thread _rereader;
    std::atomic<bool> _rereading{false};
};

}  // namespace trell

#endif

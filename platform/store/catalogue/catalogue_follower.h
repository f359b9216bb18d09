// A catalogue kept level with its journals from a thread of its own, for a
// process that answers from it for long (trell serve): what the journals
// gain is read a batch of lines a transaction, so that a flood of traps or
// a store indexed for the first time never holds an answer up for long.
#ifndef TRELL_STORE_CATALOGUE_CATALOGUE_FOLLOWER_H
#define TRELL_STORE_CATALOGUE_CATALOGUE_FOLLOWER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "platform/store/catalogue/store_catalogue.h"

namespace trell {

// Lines of one of the follower's transactions (a few tenths of a second
// of reading), and of one a request makes before it answers.  A commit
// costs the index pages it changes, most of them whatever its size: while
// the journals stay ahead (a flood), each batch is twice the one before,
// up to kFollowBatchMost, and back to kFollowBatch once level.
constexpr std::size_t kFollowBatch = 10000;
constexpr std::size_t kFollowBatchMost = 80000;
constexpr std::size_t kRequestBatch = 500;

// The follower's next batch after one of `last` lines that left the
// journals level (`level`) or not.
std::size_t next_follow_batch(std::size_t last, bool level);

// Starts following `catalogue` (which must outlive it): batch after batch
// while the journals are ahead, then a look every `pause`.  A failure to
// write the catalogue is warned about once, until a catch-up succeeds again.
class CatalogueFollower {
  public:
    explicit CatalogueFollower(StoreCatalogue& catalogue,
                               std::chrono::milliseconds pause = std::chrono::seconds(1));
    ~CatalogueFollower();  // stops and joins the thread
    CatalogueFollower(const CatalogueFollower&) = delete;
    CatalogueFollower& operator=(const CatalogueFollower&) = delete;

  private:
    void run();

    StoreCatalogue& _catalogue;
    const std::chrono::milliseconds _pause;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace trell

#endif

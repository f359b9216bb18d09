#include "platform/store/catalogue/catalogue_follower.h"

#include <algorithm>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

constexpr std::chrono::milliseconds kBetweenBatches{5};

}  // namespace

std::size_t next_follow_batch(std::size_t last, bool level) {
    if (level) return kFollowBatch;
    return std::min(kFollowBatchMost, std::max(kFollowBatch, last * 2));
}

CatalogueFollower::CatalogueFollower(StoreCatalogue& catalogue, std::chrono::milliseconds pause)
    : _catalogue(catalogue), _pause(pause), _thread([this] { run(); }) {}

CatalogueFollower::~CatalogueFollower() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void CatalogueFollower::run() {
    std::string warned;
    std::size_t batch = kFollowBatch;
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping) {
        lock.unlock();
        std::string error;
        CatchUpResult read;
        const bool ok = _catalogue.catch_up_some(batch, false, &error, &read);
        batch = next_follow_batch(batch, !ok || read.level);
        if (!ok && error != warned) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                       error.c_str());
        }
        warned = ok ? "" : error;
        lock.lock();
        // The next batch soon while the journals are ahead: after a pause
        // long enough for a request waiting on the catalogue to take its
        // turn (a lock is not handed over fairly).
        _wake.wait_for(lock, ok && !read.level ? kBetweenBatches : _pause,
                       [this] { return _stopping; });
    }
}

}  // namespace trell

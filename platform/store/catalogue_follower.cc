/*
 * Runs a background thread that keeps the catalogue level with its journals, at most kFollowBatch
 * lines at a time, pausing only when level or after a failure.
 */
#include "platform/store/catalogue_follower.h"

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

CatalogueFollower::CatalogueFollower(StoreCatalogue& catalogue, std::chrono::milliseconds pause)
    : _catalogue(catalogue), _pause(pause), _thread([this] { run(); }) {}

CatalogueFollower::~CatalogueFollower() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the mutex, so the change cannot fall between the thread's check and its sleep,
        // where the notify would be lost.
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void CatalogueFollower::run() {
    std::string warned;
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping) {
        lock.unlock();
        std::string error;
        CatchUpResult read;
        const bool ok = _catalogue.catch_up_some(kFollowBatch, false, &error, &read);
        if (!ok && error != warned) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                       error.c_str());
        }
        // A repeating error is logged once; a success resets this, so the same error is logged if
        // it returns.
        warned = ok ? "" : error;
        lock.lock();
        // The next batch at once while the journals are ahead.
        if (ok && !read.level) continue;
        _wake.wait_for(lock, _pause, [this] { return _stopping; });
    }
}

}  // namespace trell

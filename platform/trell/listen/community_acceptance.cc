/*
 * Holds the set of accepted communities and replaces it whole when a reread is asked for. poll()
 * starts the reread on its own thread; the mutex is held just for the swap, not for the reading,
 * so accepts() is not kept waiting by a slow source.
 */
#include "platform/trell/listen/community_acceptance.h"

#include <system_error>
#include <utility>

namespace trell {

CommunityAcceptance::CommunityAcceptance(bool any, Communities communities,
                                         std::function<Communities()> reread)
    : _any(any), _reread(std::move(reread)), _communities(std::move(communities)) {}

CommunityAcceptance::~CommunityAcceptance() {
    finish();
}

bool CommunityAcceptance::accepts(const std::string& community) const {
    if (_any) return true;
    std::lock_guard<std::mutex> lock(_mutex);
    return _communities != nullptr && _communities->count(community) != 0;
}

void CommunityAcceptance::reread() {
    Communities fresh = _reread();
    if (fresh != nullptr) {
        std::lock_guard<std::mutex> lock(_mutex);
        _communities = std::move(fresh);
    }
    _rereading = false;
}

void CommunityAcceptance::poll(std::atomic<bool>* requested) {
    if (requested == nullptr || !requested->load()) return;
    if (!_reread) {
        requested->store(false);
        return;
    }
    // One at a time: a request that comes meanwhile waits for its end.
    if (_rereading.load() || !requested->exchange(false)) return;
    // The last reread has ended but its thread may still be joinable, and assigning over a
    // joinable std::thread ends the program.
    if (_rereader.joinable()) _rereader.join();
    // Set before the thread starts; set afterwards, it could overwrite the false of a quick reread
    // and block later ones.
    _rereading = true;
    try {
        _rereader = std::thread([this] { reread(); });
    } catch (const std::system_error&) {
        reread();  // no thread to be had: here, late rather than never
    }
}

void CommunityAcceptance::finish() {
    if (_rereader.joinable()) _rereader.join();
}

}  // namespace trell

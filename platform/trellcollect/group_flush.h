// Group commit of the store's flushes.
#ifndef TRELL_TRELLCOLLECT_GROUP_FLUSH_H
#define TRELL_TRELLCOLLECT_GROUP_FLUSH_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace trellcollect {

// Documents committed at the same moment by several threads share their
// flushes: each committer joins the open round and one of them (the first
// to find no flush running) closes the round and flushes for all of its
// members.  A round that starts after a member's write covers it, so every
// member returns only once its own data is on disk.  A round of one member
// pays what a lone commit pays: fsync of its own file (or of its
// directory); a larger round pays one syncfs (or one fsync per directory).
class GroupFlush {
  public:
    // `directories`: the descriptors flushed are directories (one fsync
    // each per round), else documents' files (one syncfs per filesystem).
    explicit GroupFlush(bool directories) : _directories(directories) {}

    // Flushes `fd` with the others waiting at the same moment; 0 or the
    // errno of the flush that covered it.
    int flush(int fd);

    // Rounds run so far.
    std::size_t rounds();

  private:
    struct Round {
        std::vector<int> fds;
        bool done = false;
        int err = 0;
    };

    int run(const std::vector<int>& fds) const;

    bool _directories;

    std::mutex _mutex;
    std::condition_variable _cv;
    std::shared_ptr<Round> _open;
    bool _running = false;
    std::size_t _rounds = 0;
};

}  // namespace trellcollect

#endif

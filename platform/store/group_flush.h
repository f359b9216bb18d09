// Group commit of the store's flushes.
#ifndef TRELL_STORE_GROUP_FLUSH_H
#define TRELL_STORE_GROUP_FLUSH_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace trellcollect {

// Writers that need the same kind of flush at the same moment share it:
// each joins the open round and one of them (the first to find no flush
// running) closes the round and flushes for all of its members.  A round
// that starts after a member's change covers it, so every member returns
// only once its own change is on disk.  Directories: one fsync per
// directory per round.  Files: one fdatasync per file (never a flush of
// the whole filesystem, which would wait for other processes' data too).
class GroupFlush {
  public:
    // `directories`: the descriptors flushed are directories (one fsync
    // each per round), else documents' files (fdatasync each).
    explicit GroupFlush(bool directories) : _directories(directories) {}

    // Flushes `fd` with the others waiting at the same moment; 0 or the
    // errno of the flush that covered it.
    int flush(int fd);

    // Rounds run so far.
    std::size_t rounds();

    // Rounds run so far by every GroupFlush of the process.
    static std::size_t all_rounds();

  private:
    // Members wait on their round's own condition, so that the end of a
    // flush wakes its members and one member of the next round, not every
    // writer waiting.
    struct Round {
        std::vector<int> fds;
        bool done = false;
        int err = 0;
        std::condition_variable cv;
    };

    int run(const std::vector<int>& fds) const;

    bool _directories;

    std::mutex _mutex;
    std::shared_ptr<Round> _open;
    bool _running = false;
    std::size_t _rounds = 0;
};

}  // namespace trellcollect

#endif

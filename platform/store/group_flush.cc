#include "platform/store/group_flush.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace trellcollect {

namespace {
std::atomic<std::size_t> g_all_rounds{0};
}  // namespace

int GroupFlush::flush(int fd) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_open) _open = std::make_shared<Round>();
    std::shared_ptr<Round> mine = _open;
    mine->fds.push_back(fd);
    while (!mine->done) {
        if (_running) {
            mine->cv.wait(lock);
            continue;
        }
        _running = true;
        std::shared_ptr<Round> round = std::move(_open);
        _open.reset();
        lock.unlock();
        const int err = run(round->fds);
        lock.lock();
        round->err = err;
        round->done = true;
        _running = false;
        ++_rounds;
        ++g_all_rounds;
        round->cv.notify_all();
        // One of the next round's members runs its flush.
        if (_open) _open->cv.notify_one();
    }
    return mine->err;
}

std::size_t GroupFlush::all_rounds() {
    return g_all_rounds.load();
}

std::size_t GroupFlush::rounds() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _rounds;
}

// One flush for the whole round: for one member what a lone commit costs;
// for more, one fsync per directory, or one fdatasync per file.
int GroupFlush::run(const std::vector<int>& fds) const {
    if (fds.size() == 1) return (_directories ? fsync(fds[0]) : fdatasync(fds[0])) == 0 ? 0 : errno;
    std::vector<std::pair<dev_t, ino_t>> done;
    int err = 0;
    for (const int fd : fds) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            if (err == 0) err = errno;
            continue;
        }
        const std::pair<dev_t, ino_t> what(st.st_dev, st.st_ino);
        if (std::find(done.begin(), done.end(), what) != done.end()) continue;
        done.push_back(what);
        const int rc = _directories ? fsync(fd) : fdatasync(fd);
        if (rc != 0 && err == 0) err = errno;
    }
    return err;
}

}  // namespace trellcollect

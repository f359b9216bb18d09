/*
 * Appends lines to a store file in two stages: the write, then the flush. Threads that append
 * together pool their lines in a batch that one of them writes under the file lock, and each
 * successful batch gets a number. A flush covers the numbers given out before it starts, so one
 * fdatasync can serve several appends, whether their threads wait for it or leave it to the
 * background flusher. The batch, file and flush mutexes are never held together. An open must come
 * before the first append, and close flushes before it stops the flusher and drops the
 * descriptors.
 */
#include "platform/store/jsonl_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Tries of an append whose file another process renamed away meanwhile.
constexpr int kReopenTries = 8;

// Drops a last line without its newline (an append cut short by a full
// filesystem or a crash), so the next line starts a line of its own.  The
// file lock is held.  0 or an errno; *dropped the octets dropped.
int drop_cut_line(int fd, off_t* dropped) {
    *dropped = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    const off_t end = st.st_size;
    // An empty file has no last line, and the read below would start at offset -1.
    if (end == 0) return 0;
    char last = 0;
    if (pread(fd, &last, 1, end - 1) != 1) return errno != 0 ? errno : EIO;
    if (last == '\n') return 0;
    off_t keep = 0;
    char buf[4096];
    // Searches backwards a block at a time, so a long file costs only the length of its cut line.
    // With 10000 bytes the blocks start at 5904, 1808 and 0.
    for (off_t at = end; at > 0 && keep == 0;) {
        const off_t from = at > static_cast<off_t>(sizeof buf) ? at - sizeof buf : 0;
        const ssize_t n = pread(fd, buf, static_cast<std::size_t>(at - from), from);
        if (n <= 0) return n < 0 ? errno : EIO;
        for (ssize_t i = n; i > 0; --i) {
            if (buf[i - 1] == '\n') {
                // The length up to and including the newline: for "ab\ncd", i is 3, so 3 bytes
                // stay and 2 are dropped. When no newline turns up, keep stays 0 and the whole
                // file is one cut line.
                keep = from + i;
                break;
            }
        }
        at = from;
    }
    if (ftruncate(fd, keep) != 0) return errno;
    *dropped = end - keep;
    return 0;
}

JsonlResult failed(const std::string& why, const std::string& warning) {
    JsonlResult r;
    r.why = why;
    r.warning = warning;
    return r;
}

}  // namespace

int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal before anything was written is no failure; a partial write is carried on from
        // `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

NamedLock lock_still_named(int dir_fd, const char* name, int tries,
                           const std::function<bool()>& open, int* fd) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Runs on every try: after a replaced file was closed below, *fd is -1 and `open` has to
        // make a new descriptor.
        if (!open()) return NamedLock::NotOpen;
        while (flock(*fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat mine, named;
        // Compares the locked file with what the name means now, after the lock is held, since a
        // rewriter may have renamed while this thread waited. Inode numbers are unique only within
        // one device, so both are compared. A name that has gone missing counts as replaced too.
        if (fstat(*fd, &mine) == 0 && fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
            return NamedLock::Locked;
        }
        // Unlocked first: a duplicate a flush holds would keep the lock.
        flock(*fd, LOCK_UN);
        ::close(*fd);
        *fd = -1;
    }
    return NamedLock::Replaced;
}

JsonlFile::JsonlFile(std::string name) : _name(std::move(name)) {}

JsonlFile::~JsonlFile() {
    close();
}

void JsonlFile::stop_flusher() {
    {
        // Set under the mutex, so the flusher cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(_sync_mutex);
        _stopping = true;
    }
    _sync_cv.notify_all();
    if (_flusher.joinable()) _flusher.join();
    std::lock_guard<std::mutex> lock(_sync_mutex);
    // Cleared once the thread has ended, so that a flusher started after another open does not
    // quit at once.
    _stopping = false;
}

bool JsonlFile::open(const std::string& dir, std::string* error) {
    // Before the lock below, because close takes the same mutex itself.
    close();
    std::lock_guard<std::mutex> lock(_write_mutex);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "no store directory " + dir;
        return false;
    }
    struct stat st;
    const std::string shown = dir + "/" + _name;
    if (fstatat(fd, _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing file is fine, as the first append creates it. *error must come in empty: it is
        // what decides below whether the open failed.
        if (errno != ENOENT) *error = "cannot read " + shown + ": " + std::strerror(errno);
    } else if (S_ISLNK(st.st_mode)) {
        *error = shown + " is a symbolic link; refusing to write through it";
    } else if (!S_ISREG(st.st_mode)) {
        *error = shown + " is not a regular file";
    }
    if (!error->empty()) {
        ::close(fd);
        return false;
    }
    _dir = dir;
    _dir_fd = fd;
    return true;
}

void JsonlFile::close() {
    // First, while the descriptor is still open and because the flusher, once told to stop,
    // returns without flushing what is left.
    sync();
    stop_flusher();
    std::lock_guard<std::mutex> lock(_write_mutex);
    if (_fd >= 0) ::close(_fd);
    if (_dir_fd >= 0) ::close(_dir_fd);
    _fd = _dir_fd = -1;
    _dir.clear();
}

std::string JsonlFile::shown() const {
    std::lock_guard<std::mutex> lock(_write_mutex);
    return _dir + "/" + _name;
}

std::size_t JsonlFile::rounds() const {
    std::lock_guard<std::mutex> lock(_sync_mutex);
    return _rounds;
}

JsonlResult JsonlFile::append(const std::string& lines, Wait wait) {
    uint64_t sequence = 0;
    JsonlResult written = write(lines, &sequence);
    if (!written.ok()) return written;
    if (wait == Wait::Synced) {
        JsonlResult synced = wait_synced(sequence);
        // The flush's own warning goes first; otherwise the note about a dropped line from the
        // write is passed on.
        if (synced.warning.empty()) synced.warning = written.warning;
        return synced;
    }
    {
        std::lock_guard<std::mutex> lock(_sync_mutex);
        // Tested and started under the mutex, so that two appends at once cannot start two
        // flushers.
        if (!_flusher.joinable()) _flusher = std::thread([this] { flusher(); });
    }
    _sync_cv.notify_all();
    return written;
}

JsonlResult JsonlFile::sync() {
    uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(_sync_mutex);
        sequence = _written;
    }
    return wait_synced(sequence);
}

// One flush at a time; a thread that finds none under way and its write
// not yet covered runs the next one, for every write made until then.
JsonlResult JsonlFile::wait_synced(uint64_t sequence) {
    std::unique_lock<std::mutex> lock(_sync_mutex);
    int err = 0;
    while (_synced < sequence) {
        if (_syncing) {
            _sync_cv.wait(lock);
            continue;
        }
        _syncing = true;
        // Fixed before the flush starts: a batch numbered later may miss this fdatasync and needs
        // the next one. If a thread waiting for 5 finds 7 written, its flush also serves those
        // waiting for 6 and 7.
        const uint64_t target = _written;
        // Released during the flush, so that writers can go on numbering their batches and others
        // can queue up for the next flush.
        lock.unlock();
        int fd = -1;
        {
            // Its own descriptor: a writer may open the file again meanwhile.
            std::lock_guard<std::mutex> files(_write_mutex);
            if (_fd >= 0) fd = fcntl(_fd, F_DUPFD_CLOEXEC, 0);
        }
        const int rc = fd < 0 ? 0 : fdatasync(fd) == 0 ? 0 : errno;
        if (fd >= 0) ::close(fd);
        lock.lock();
        _syncing = false;
        _synced = target;
        _sync_error = rc;
        ++_rounds;
        _sync_cv.notify_all();
        if (target >= sequence) err = rc;
    }
    if (err == 0) return JsonlResult();
    const std::string shown = _dir + "/" + _name;
    return failed(std::strerror(err), "cannot flush " + shown + ": " + std::strerror(err));
}

// Flushes what appends that do not wait wrote, at most one flush each
// 10 ms, until the file is closed.
void JsonlFile::flusher() {
    std::unique_lock<std::mutex> lock(_sync_mutex);
    for (;;) {
        // Testing the counters rather than relying on the wake-up alone means a write made while
        // this thread slept or flushed is still noticed.
        _sync_cv.wait(lock, [this] { return _stopping || _written > _synced; });
        if (_stopping) return;
        const uint64_t sequence = _written;
        lock.unlock();
        const JsonlResult r = wait_synced(sequence);
        if (!r.ok()) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                       r.warning.c_str());
        }
        // Lets further writes gather for the next flush. The mutex is free meanwhile, and a close
        // waits for this pause to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
    }
}

// Called with _write_mutex held, by way of lock_still_named in write_batch. On failure *result
// holds the reason and _fd is unchanged.
bool JsonlFile::open_file(JsonlResult* result) {
    const std::string shown = _dir + "/" + _name;
    if (_dir_fd < 0) {
        *result = failed("no store directory", "no store directory for " + _name);
        return false;
    }
    // Read as well as appended: a line cut short is found and dropped.
    // Never through a link, and never a FIFO that would make the write wait.
    const int fd = openat(_dir_fd, _name.c_str(),
                          O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW reports a symbolic link as the last part of the path.
        const std::string why = errno == ELOOP
                                    ? shown + " is a symbolic link; refusing to write through it"
                                    : "cannot open " + shown + ": " + std::strerror(errno);
        *result = failed(why, why);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *result = failed(shown + " is not a regular file", shown + " is not a regular file");
        return false;
    }
    _fd = fd;
    return true;
}

// Shared by the threads whose lines it holds; each keeps a pointer, so the result outlives the
// moment the batch leaves _batch.
struct JsonlFile::Batch {
    std::string lines;
    bool done = false;
    JsonlResult result;
    uint64_t sequence = 0;
    std::condition_variable cv;
};

// Lines appended by several threads at the same moment go in one write.
JsonlResult JsonlFile::write(const std::string& lines, uint64_t* sequence) {
    std::unique_lock<std::mutex> lock(_batch_mutex);
    if (!_batch) _batch = std::make_shared<Batch>();
    const std::shared_ptr<Batch> mine = _batch;
    mine->lines += lines;
    while (!mine->done) {
        // While A writes, B and C join one new batch and wait. When A ends it wakes one of them,
        // say B, which writes for both and then wakes C with the same result.
        if (_batch_writing) {
            mine->cv.wait(lock);
            continue;
        }
        _batch_writing = true;
        // No write is under way and this thread's batch is not done, so the batch taken is its
        // own. Taking it out closes it: lines arriving from now on start another.
        const std::shared_ptr<Batch> batch = std::move(_batch);
        _batch.reset();
        lock.unlock();
        JsonlResult result = write_batch(batch->lines);
        uint64_t written = 0;
        if (result.ok()) {
            std::lock_guard<std::mutex> sync(_sync_mutex);
            // Numbered only after the write succeeded, so a flush that reads this number is sure
            // to start after the lines went in.
            written = ++_written;
        }
        lock.lock();
        batch->result = std::move(result);
        batch->sequence = written;
        batch->done = true;
        _batch_writing = false;
        batch->cv.notify_all();
        // One is enough, as it will write for its whole batch.
        if (_batch) _batch->cv.notify_one();
    }
    *sequence = mine->sequence;
    return mine->result;
}

JsonlResult JsonlFile::write_batch(const std::string& lines) {
    // Held through the write, so that close cannot take the descriptors away in the middle of it.
    std::lock_guard<std::mutex> files(_write_mutex);
    const std::string shown = _dir + "/" + _name;
    JsonlResult result;
    // The lock, on the file that has the name now.
    const NamedLock got = lock_still_named(
        _dir_fd, _name.c_str(), kReopenTries, [&] { return _fd >= 0 || open_file(&result); }, &_fd);
    // open_file has already put the reason in result.
    if (got == NamedLock::NotOpen) return result;
    if (got == NamedLock::Replaced) {
        return failed(shown + " is replaced again and again",
                      "cannot append to " + shown + ": it is replaced again and again");
    }
    off_t dropped = 0;
    int err = drop_cut_line(_fd, &dropped);
    if (err == 0 && dropped > 0) {
        result.warning =
            shown + ": dropped a last line cut short (" + std::to_string(dropped) + " bytes)";
    }
    struct stat before;
    // Measured after the cut line was dropped, so that a write that fails halfway, on a full disk
    // say, can be taken back to the last whole line.
    const bool sized = err == 0 && fstat(_fd, &before) == 0;
    if (err == 0) err = write_all(_fd, lines);
    if (err != 0 && sized && ftruncate(_fd, before.st_size) != 0) {
        // What part of the lines went in stays; the next append drops it.
    }
    // Only the lock is given up; the descriptor stays open for the next append, which checks the
    // name again.
    flock(_fd, LOCK_UN);
    if (err != 0) {
        return failed(std::strerror(err), "cannot append to " + shown + ": " + std::strerror(err));
    }
    return result;
}

int read_store_file(const std::string& path, std::string* text, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + " is not a regular file";
        return -1;
    }
    // Gathered apart from *text, which is therefore left as it was when a read fails partway.
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    *text = std::move(out);
    return 0;
}

}  // namespace trell

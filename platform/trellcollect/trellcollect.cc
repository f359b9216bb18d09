// The collect store.  Each document is written to an unnamed file in the
// store directory (O_TMPFILE) and linked to its final name only when
// committed, so a crash leaves nothing behind.  Where the filesystem has no
// unnamed files, a named temporary file carries the writer's process id, and
// a store opening the directory removes those whose writer is gone.
#include "platform/trellcollect/trellcollect.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "host/collect_file.h"
#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace {

std::mutex g_mutex;
std::string g_dir = "collected";
bool g_dir_ready = false;
std::vector<std::string> g_committed;
trellcollect::Counts g_counts{0, 0, 0, 0, 0};
std::function<void(const std::string&)> g_listener;
std::atomic<unsigned long> g_sequence{0};
std::atomic<bool> g_refusing{false};
std::atomic<bool> g_unnamed{true};

thread_local trellcollect::Scope::State* t_scope = nullptr;

// Group commit.  Documents committed at the same moment by several threads
// share their flushes: each committer joins the open round and one of them
// (the first to find no flush running) closes the round and flushes for
// all of its members.  A round that starts after a member's write covers
// it, so every member returns only once its own data is on disk.  A round
// of one member pays what a lone commit pays: fsync of its own file (or
// of its directory); a larger round pays one syncfs (or one fsync per
// directory).
class GroupFlush {
  public:
    explicit GroupFlush(bool directories) : _directories(directories) {}

    // Flushes `fd` (a document's file, or a directory) with the others
    // waiting at the same moment; 0 or the errno of the flush that covered it.
    int flush(int fd) {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_open) _open = std::make_shared<Round>();
        std::shared_ptr<Round> mine = _open;
        mine->fds.push_back(fd);
        while (!mine->done) {
            if (_running) {
                _cv.wait(lock);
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
            _cv.notify_all();
        }
        return mine->err;
    }

    std::size_t rounds() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _rounds;
    }

  private:
    struct Round {
        std::vector<int> fds;
        bool done = false;
        int err = 0;
    };

    // One flush for the whole round: for one member what a lone commit
    // costs; for more, one syncfs per filesystem holding documents, or one
    // fsync per directory.
    int run(const std::vector<int>& fds) const {
        if (fds.size() == 1) return fsync(fds[0]) == 0 ? 0 : errno;
        std::vector<std::pair<dev_t, ino_t>> done;
        int err = 0;
        for (const int fd : fds) {
            struct stat st;
            if (fstat(fd, &st) != 0) {
                if (err == 0) err = errno;
                continue;
            }
            const std::pair<dev_t, ino_t> what(st.st_dev, _directories ? st.st_ino : 0);
            if (std::find(done.begin(), done.end(), what) != done.end()) continue;
            done.push_back(what);
            const int rc = _directories ? fsync(fd) : syncfs(fd);
            if (rc != 0 && err == 0) err = errno;
        }
        return err;
    }

    bool _directories;

    std::mutex _mutex;
    std::condition_variable _cv;
    std::shared_ptr<Round> _open;
    bool _running = false;
    std::size_t _rounds = 0;
};

GroupFlush g_data_flush(false);      // documents' contents, before they are linked
GroupFlush g_directory_flush(true);  // the links

constexpr char kTempMark[] = ".tmp-";
constexpr char kIncompleteLine[] = "<QOR_INCOMPLETE_BLOCKS blocks=\"";

bool make_directories(const std::string& dir) {
    std::string partial;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        if (i < dir.size()) partial += dir[i];
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The writer's process id in a temporary file name ".<stem>.tmp-<pid>-XXXXXX",
// or 0 when the name is not one of ours.
pid_t temp_owner(const char* name) {
    if (name[0] != '.') return 0;
    const char* mark = std::strstr(name, kTempMark);
    if (mark == nullptr) return 0;
    char* end = nullptr;
    const long pid = std::strtol(mark + sizeof kTempMark - 1, &end, 10);
    if (end == mark + sizeof kTempMark - 1 || *end != '-' || std::strlen(end + 1) != 6) return 0;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files in `dir` whose writing process is gone.
void remove_orphans(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const pid_t owner = temp_owner(e->d_name);
        if (owner == 0 || owner == getpid()) continue;
        if (kill(owner, 0) == 0 || errno != ESRCH) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
            logMessage(1000, trelllog::kHostFacility,
                       "trellcollect: removed %s, left by process %ld\n", path.c_str(),
                       static_cast<long>(owner));
        }
    }
    closedir(d);
}

std::string store_directory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_dir_ready) {
        g_dir_ready = make_directories(g_dir);
        if (g_dir_ready) remove_orphans(g_dir);
    }
    return g_dir;
}

// "20261222T113037.123Z-<pid>-<sequence>": unique across threads (the
// sequence) and processes (the pid).
std::string unique_part() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ-%ld-%lu", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000), static_cast<long>(getpid()), ++g_sequence);
    return buf;
}

}  // namespace

struct trellcollect::Scope::State {
    mutable std::mutex mutex;
    std::vector<Outcome> outcomes;
};

struct CollectFile::Impl {
    std::string dir;
    std::string stem;       // <kind>-<address>[-<tag>]
    std::string tag;        // as given, "" for none
    std::string temp_path;  // a named temporary file, or "" for an unnamed one
    int fd = -1;
    FILE* file = nullptr;
    bool ended = false;
    bool failed = false;  // the document cannot be committed
    bool tagged = false;
    std::string reason;      // why it failed
    std::string incomplete;  // the incomplete-blocks names written
    trellcollect::Scope::State* scope = t_scope;

    std::string shown_path() const {
        return temp_path.empty() ? dir + "/(unnamed " + stem + ")" : temp_path;
    }

    // Marks the document as failed for `reason` (the errno text by default),
    // logging once.
    void fail(const char* what, const char* why = nullptr) {
        if (failed) return;
        reason = why != nullptr ? why : std::strerror(errno);
        logMessage(3000, trelllog::kHostFacility, "trellcollect: %s %s: %s\n", what,
                   shown_path().c_str(), reason.c_str());
        failed = true;
    }

    void release_file() {
        if (file != nullptr) {
            std::fclose(file);
        } else if (fd >= 0) {
            ::close(fd);
        }
        file = nullptr;
        fd = -1;
        if (!temp_path.empty()) unlink(temp_path.c_str());
    }

    // Ends the document without committing it.  `lost`: a commit was asked
    // for and failed.
    void drop(bool lost) {
        release_file();
        ended = true;
        record(std::string(), false, lost);
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_counts.discarded;
        if (tagged) ++g_counts.tagged_discarded;
        if (lost) ++g_counts.commit_failed;
    }

    void record(const std::string& path, bool committed, bool lost) {
        if (scope == nullptr) return;
        trellcollect::Outcome o;
        o.tag = tag;
        o.path = path;
        o.committed = committed;
        o.lost = lost;
        o.reason = lost ? reason : std::string();
        o.incomplete = incomplete;
        std::lock_guard<std::mutex> lock(scope->mutex);
        scope->outcomes.push_back(std::move(o));
    }

    // Opens the file the document is written to.
    void open_file() {
        if (g_unnamed.load()) {
            fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
            // Filesystems without unnamed files answer EOPNOTSUPP or EISDIR.
            if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                fail("cannot create a document in");
                return;
            }
        }
        if (fd < 0) {
            std::string pattern =
                dir + "/." + stem + kTempMark + std::to_string(getpid()) + "-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) {
                temp_path = pattern;
                fail("cannot create");
                temp_path.clear();
                return;
            }
            temp_path = name.data();
            fchmod(fd, 0644);
        }
        file = fdopen(fd, "w");
        if (file == nullptr) fail("cannot open");
    }

    // Gives the written file its final name, which no other document has.
    bool link_final(std::string* final_path) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            *final_path = dir + "/" + stem + "-" + unique_part() + ".xml";
            int rc;
            if (temp_path.empty()) {
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path->c_str(),
                            AT_SYMLINK_FOLLOW);
            } else {
                rc = link(temp_path.c_str(), final_path->c_str());
            }
            if (rc == 0) return true;
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    }
};

CollectFile::CollectFile(const char* kind, const char* /*version*/, bool /*flag*/,
                         const char* /*note*/, const char* address, const char* tag, int /*number*/)
    : _impl(new Impl) {
    _impl->dir = store_directory();
    _impl->stem = trellcollect::sanitize(kind != nullptr ? kind : "doc") + "-" +
                  trellcollect::sanitize(address != nullptr ? address : "unknown");
    if (tag != nullptr) {
        _impl->stem += "-" + trellcollect::sanitize(tag);
        _impl->tag = tag;
        _impl->tagged = true;
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_counts.tagged_created;
    }
    _impl->open_file();
}

CollectFile::~CollectFile() {
    if (!_impl->ended) _impl->drop(false);
    delete _impl;
}

int CollectFile::printCollect(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintCollect(format, args);
    va_end(args);
    return n;
}

int CollectFile::vprintCollect(const char* format, va_list args) {
    if (_impl->ended || _impl->file == nullptr || _impl->failed) return -1;
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
#pragma GCC diagnostic pop
    if (n < 0) {
        _impl->fail("cannot format for");
        return -1;
    }
    // The host reports tables cut short from the document's own marker.
    if (text.compare(0, sizeof kIncompleteLine - 1, kIncompleteLine) == 0) {
        const std::size_t start = sizeof kIncompleteLine - 1;
        _impl->incomplete = text.substr(start, text.find('"', start) - start);
    }
    if (std::fwrite(text.data(), 1, text.size(), _impl->file) != text.size() ||
        std::ferror(_impl->file)) {
        _impl->fail("cannot write");
        return -1;
    }
    return n;
}

bool CollectFile::closeCollect() {
    if (_impl->ended) return false;
    if (g_refusing.load()) _impl->fail("not committing", "stopped");
    if (_impl->file == nullptr || _impl->failed) {
        _impl->drop(true);
        return false;
    }
    // The contents are on disk before the document gets its name, and the
    // name is on disk before closeCollect returns; both flushes are shared
    // with the documents committed at the same moment.
    if (std::fflush(_impl->file) != 0) {
        _impl->fail("cannot write");
        _impl->drop(true);
        return false;
    }
    if (const int err = g_data_flush.flush(_impl->fd)) {
        errno = err;
        _impl->fail("cannot write");
        _impl->drop(true);
        return false;
    }
    if (g_refusing.load()) {
        _impl->fail("not committing", "stopped");
        _impl->drop(true);
        return false;
    }
    std::string final_path;
    if (!_impl->link_final(&final_path)) {
        _impl->fail("cannot commit");
        _impl->drop(true);
        return false;
    }
    _impl->release_file();
    const int dir_fd = ::open(_impl->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        g_directory_flush.flush(dir_fd);
        ::close(dir_fd);
    }
    _impl->ended = true;
    _impl->record(final_path, true, false);
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_committed.push_back(final_path);
        ++g_counts.committed;
        listener = g_listener;
    }
    if (listener) listener(final_path);
    return true;
}

bool CollectFile::discardCollect() {
    if (_impl->ended) return false;
    _impl->drop(false);
    return true;
}

namespace trellcollect {

bool set_directory(const std::string& dir) {
    if (!make_directories(dir)) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dir = dir;
    g_dir_ready = true;
    remove_orphans(dir);
    return true;
}

std::string directory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dir;
}

std::vector<std::string> committed_paths() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_committed;
}

Counts counts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_counts;
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_committed.clear();
    g_counts = Counts{0, 0, 0, 0, 0};
}

void set_commit_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listener = std::move(listener);
}

std::size_t flush_rounds() {
    return g_data_flush.rounds();
}

void refuse_commits() {
    g_refusing.store(true);
}

Scope::Scope() : _state(new State) {
    t_scope = _state;
}

Scope::~Scope() {
    if (t_scope == _state) t_scope = nullptr;
    delete _state;
}

std::vector<Outcome> Scope::outcomes() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->outcomes;
}

std::string sanitize(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!keep) c = '_';
    }
    return out;
}

void set_unnamed_temp_files(bool enabled) {
    g_unnamed.store(enabled);
}

}  // namespace trellcollect

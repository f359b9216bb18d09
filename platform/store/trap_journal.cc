/*
 * Makes trap records durable before their callers go on, sharing one disk flush among threads that
 * commit together. commit adds a record to the waiting Round; one thread takes the round, writes
 * it through write_round, and wakes the others with the shared result. Segments are begun on
 * demand and replaced when the hour changes or the size limit would be passed. open must succeed
 * before a commit can, and it runs recovery over a journal directory that already exists. end
 * closes the segment and can leave a checkpoint for the next start.
 */
#include "platform/store/trap_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/store/jsonl_file.h"
#include "platform/store/journal_recovery.h"

namespace trell {

namespace {

// "YYYYMMDDHH" of now, UTC.
std::string hour_now() {
    const std::time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H", &tm);
    return buf;
}

}  // namespace

// The entries of one write, and how it went.
struct TrapJournal::Round {
    std::string octets;
    bool done = false;
    std::string why;
    std::condition_variable cv;
};

// "2026122211-4242-000001.seg" gives the hour "2026122211". Only the shape is checked, not that
// the digits make a real date; `hour` may be null when just the answer is wanted.
bool journal_segment_hour(const std::string& name, std::string* hour) {
    if (name.size() < 15 || name.compare(name.size() - 4, 4, ".seg") != 0 || name[10] != '-')
        return false;
    for (int i = 0; i < 10; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || (c >= 'a' && c <= 'z')))
            return false;
    if (hour != nullptr) *hour = name.substr(0, 10);
    return true;
}

// No checkpoint is written here, so one needs an explicit end(true) beforehand.
TrapJournal::~TrapJournal() {
    end(false);
}

bool TrapJournal::open(const std::string& dir, const Options& options, JournalRecovery* recovery,
                       std::string* error) {
    // Lets go of the segment and directory of an earlier open, so the object can be opened again.
    end(false);
    _unapplied = false;
    _options = options;
    _dir = dir;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no store directory " + dir;
        return false;
    }
    _open = true;
    const std::string path = dir + "/" + kJournalDirectory;
    // The directory is made by the first begin_segment instead, so a store that never gets a
    // record gets no journal directory.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // none yet
    if (!open_directory(error)) {
        _open = false;
        return false;
    }
    recover_journal(dir, _journal_fd, options.write_files, recovery);
    return true;
}

bool TrapJournal::open_directory(std::string* why) {
    const std::string path = _dir + "/" + kJournalDirectory;
    const std::string parent = path.substr(0, path.rfind('/'));
    for (const std::string& d : {parent, path}) {
        // EEXIST is the usual case after the first run and counts as success.
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + d + ": " + std::strerror(errno);
            return false;
        }
    }
    _journal_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (_journal_fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Its name survives a crash with the first segment in it.
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd >= 0) {
        fsync(parent_fd);
        ::close(parent_fd);
    }
    return true;
}

bool TrapJournal::begin_segment(std::string* why) {
    if (_journal_fd < 0 && !open_directory(why)) return false;
    _segment_hour = hour_now();
    char name[64];
    // O_EXCL refuses a name already taken, for instance by an earlier process with the same pid in
    // this hour; the next sequence number is then tried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::snprintf(name, sizeof name, "%s-%ld-%06u.seg", _segment_hour.c_str(),
                      static_cast<long>(getpid()), ++_segment_sequence);
        // O_APPEND matters after a failed round: once write_round has cut the file back, the next
        // write lands at the new end rather than at the old offset, which would leave a hole.
        _segment_fd = openat(_journal_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                             0644);
        if (_segment_fd >= 0 || errno != EEXIST) break;
    }
    if (_segment_fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Held while written: a start in another process leaves it alone.
    flock(_segment_fd, LOCK_EX | LOCK_NB);
    // Its name survives a crash before its first record is acknowledged.
    if (fsync(_journal_fd) != 0) {
        *why = std::strerror(errno);
        unlinkat(_journal_fd, name, 0);
        ::close(_segment_fd);
        _segment_fd = -1;
        return false;
    }
    _segment = name;
    _segment_size = 0;
    return true;
}

// Closing the descriptor also gives up the lock taken in begin_segment. The next round then begins
// a new segment.
void TrapJournal::end_segment() {
    if (_segment_fd >= 0) ::close(_segment_fd);
    _segment_fd = -1;
    _segment.clear();
    _segment_size = 0;
}

// Runs with _mutex released; _writing keeps other commits out meanwhile. Returns "" once the
// octets are on disk, else the reason. With a limit of 1000 and 900 written, a round of 150 goes
// to a new segment, and one of 100 still fits. A round larger than the limit is written whole, not
// split.
std::string TrapJournal::write_round(const std::string& octets) {
    if (!_open) return "the journal is closed";
    if (_segment_fd >= 0 &&
        (_segment_size + octets.size() > _options.segment_limit || hour_now() != _segment_hour))
        end_segment();
    std::string why;
    if (_segment_fd < 0 && !begin_segment(&why)) return "cannot begin a journal segment: " + why;
    int err = write_all(_segment_fd, octets);
    if (err == 0 && fdatasync(_segment_fd) != 0) err = errno;
    if (err == 0) {
        // Counts only flushed octets, which makes it the point a failed round is cut back to.
        _segment_size += octets.size();
        return std::string();
    }
    // Nothing of a failed round stays to tear the segment: what follows
    // goes after the last whole record, or to a new segment.
    if (ftruncate(_segment_fd, static_cast<off_t>(_segment_size)) != 0 ||
        fdatasync(_segment_fd) != 0)
        end_segment();
    return std::strerror(err);
}

// Returns "" when the record is on disk. A failure is given to every caller in the round, and
// nothing is retried here.
std::string TrapJournal::commit(const JournalEntry& entry) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_waiting) _waiting = std::make_shared<Round>();
    std::shared_ptr<Round> mine = _waiting;
    append_journal_record(entry, &mine->octets);
    while (!mine->done) {
        // While one round is being written, new callers gather in the next. The wait can end
        // without `mine` being done, so both conditions are looked at again.
        if (_writing) {
            mine->cv.wait(lock);
            continue;
        }
        _writing = true;
        // With no write under way and `mine` not done, `mine` is the waiting round, so this thread
        // writes its own record along with the others. Clearing _waiting closes the round to later
        // callers.
        std::shared_ptr<Round> round = std::move(_waiting);
        _waiting.reset();
        lock.unlock();
        const std::string why = write_round(round->octets);
        lock.lock();
        round->why = why;
        round->done = true;
        _writing = false;
        // Failed rounds are counted too.
        ++_rounds;
        round->cv.notify_all();
        // One of the next round's members writes it.
        if (_waiting) _waiting->cv.notify_one();
    }
    return mine->why;
}

// The earlier record is not touched; a further record naming its id is committed, with the same
// durability and result as any other.
std::string TrapJournal::cancel(const std::string& id) {
    JournalEntry taken_back;
    taken_back.log_line = kCancelLine + id + "\n";
    return commit(taken_back);
}

void TrapJournal::end(bool checkpoint) {
    {
        std::unique_lock<std::mutex> lock(_mutex);
        end_segment();
        _open = false;
    }
    // Makes a second call harmless, as when the destructor follows an explicit end.
    if (_journal_fd < 0) return;
    // The documents written from the journal without a flush, then the
    // mark that nothing before now needs reading at the next start.
    if (checkpoint && syncfs(_journal_fd) == 0) write_checkpoint(_dir, _journal_fd);
    ::close(_journal_fd);
    _journal_fd = -1;
}

std::size_t TrapJournal::rounds() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _rounds;
}

}  // namespace trell

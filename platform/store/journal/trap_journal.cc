#include "platform/store/journal/trap_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/store/journal/journal_recovery.h"
#include "platform/store/jsonl_file.h"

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

// Takes `m`, held only for a copy or a swap: a thread that finds it taken
// tries again a little while before it sleeps, so that submitters at the
// same moment mostly pass without a system call.
void lock_held_briefly(std::mutex& m) {
    for (int i = 0; i < 256; ++i) {
        if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    m.lock();
}

}  // namespace

// The entries of one write, and how it went.
struct TrapJournal::Round {
    std::string octets;
    std::vector<TrapJournal::Done> dones;
    // Entries with a ticket, each with its settler.
    std::vector<std::pair<JournalSettler*, std::unique_ptr<JournalTicket>>> tickets;
    std::string why;
    std::size_t size() const { return dones.size() + tickets.size(); }
};

namespace {
// Threads that call the entries' `done` (document files, trap-log and
// index lines written after the group's flush), so that one group's
// writing overlaps the next group's flush.
constexpr int kCompleters = 1;
}  // namespace

std::string journal_directory(const std::string& hour) {
    return "traps/" + hour + "/.journal";
}

std::vector<JournalSegment> journal_segments(const std::string& dir) {
    std::vector<JournalSegment> out;
    const std::string top = dir + "/traps";
    DIR* hours = opendir(top.c_str());
    if (hours == nullptr) return out;
    std::vector<std::string> names;
    while (const dirent* e = readdir(hours)) {
        const std::string hour = e->d_name;
        if (hour.size() == 10 && hour.find_first_not_of("0123456789") == std::string::npos)
            names.push_back(hour);
    }
    closedir(hours);
    std::sort(names.begin(), names.end());
    for (const auto& hour : names) {
        std::vector<JournalSegment> here = journal_segments_of(dir, hour);
        out.insert(out.end(), here.begin(), here.end());
    }
    return out;
}

std::vector<JournalSegment> journal_segments_of(const std::string& dir, const std::string& hour) {
    std::vector<JournalSegment> out;
    DIR* d = opendir((dir + "/" + journal_directory(hour)).c_str());
    if (d == nullptr) return out;
    while (const dirent* e = readdir(d))
        if (journal_segment_hour(e->d_name, nullptr))
            out.push_back(JournalSegment{hour, e->d_name});
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const JournalSegment& a, const JournalSegment& b) { return a.name < b.name; });
    return out;
}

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

TrapJournal::~TrapJournal() {
    end(false);
}

bool TrapJournal::open(const std::string& dir, const Options& options, JournalRecovery* recovery,
                       std::string* error) {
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
    _stopping = false;
    _writer_done = false;
    recover_journal(dir, options.write_files, recovery);
    _writer = std::thread([this] { writer(); });
    for (int i = 0; i < kCompleters; ++i) _completers.emplace_back([this] { completer(); });
    return true;
}

bool TrapJournal::open_directory(std::string* why) {
    if (_journal_fd >= 0) ::close(_journal_fd);
    _journal_fd = -1;
    // Each directory made here has its name flushed in its parent, so that
    // the segment is found after a crash.
    std::string path = _dir;
    int parent = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string relative = journal_directory(_segment_hour);
    for (std::size_t from = 0; parent >= 0 && from <= relative.size();) {
        std::size_t slash = relative.find('/', from);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(from, slash - from);
        from = slash + 1;
        const bool made = mkdirat(parent, part.c_str(), 0755) == 0;
        const int next =
            openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made && next >= 0) fsync(parent);
        ::close(parent);
        parent = next;
    }
    if (parent < 0) {
        *why = "cannot make " + _dir + "/" + relative + ": " + std::strerror(errno);
        return false;
    }
    _journal_fd = parent;
    return true;
}

bool TrapJournal::begin_segment(std::string* why) {
    const std::string hour = hour_now();
    if (_journal_fd < 0 || hour != _segment_hour) {
        _segment_hour = hour;
        if (!open_directory(why)) return false;
    }
    char name[64];
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::snprintf(name, sizeof name, "%s-%ld-%06u.seg", _segment_hour.c_str(),
                      static_cast<long>(getpid()), ++_segment_sequence);
        _segment_fd =
            openat(_journal_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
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

void TrapJournal::end_segment() {
    if (_segment_fd >= 0) ::close(_segment_fd);
    _segment_fd = -1;
    _segment.clear();
    _segment_size = 0;
}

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

TrapJournal::Round* TrapJournal::waiting_round() {
    if (!_waiting) {
        _waiting = std::make_shared<Round>();
        // The writer waits only while no group is waiting: one wake-up a
        // group, not one an entry.
        _wake.notify_one();
    }
    ++_submitted;
    return _waiting.get();
}

void TrapJournal::submit(const JournalEntry& entry, Done done) {
    std::lock_guard<std::mutex> lock(_mutex);
    Round* round = waiting_round();
    append_journal_record(entry, &round->octets);
    round->dones.push_back(std::move(done));
}

void TrapJournal::submit(const JournalEntry& entry, std::unique_ptr<JournalTicket> ticket,
                         JournalSettler* settler) {
    // The record is made before the lock: workers submitting at once wait
    // on each other only for the copy.
    std::string record;
    append_journal_record(entry, &record);
    lock_held_briefly(_mutex);
    std::unique_lock<std::mutex> lock(_mutex, std::adopt_lock);
    if (_ticketed - _settled >= _options.most_unsettled) {
        ++_waiting_for_room;
        _room.wait(lock, [this] { return _ticketed - _settled < _options.most_unsettled; });
        --_waiting_for_room;
    }
    ++_ticketed;
    Round* round = waiting_round();
    round->octets += record;
    round->tickets.emplace_back(settler, std::move(ticket));
}

std::string TrapJournal::commit(const JournalEntry& entry) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::string why;
    };
    auto wait = std::make_shared<Wait>();
    submit(entry, [wait](const std::string& why) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->why = why;
        wait->done = true;
        wait->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->done; });
    return wait->why;
}

void TrapJournal::drain() {
    std::unique_lock<std::mutex> lock(_mutex);
    _drained.wait(lock, [this] { return _done == _submitted; });
}

void TrapJournal::writer() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _waiting != nullptr || _stopping; });
        if (_waiting == nullptr) return;  // stopping, nothing left
        std::shared_ptr<Round> round = std::move(_waiting);
        lock.unlock();
        round->why = write_round(round->octets);
        round->octets.clear();
        lock.lock();
        ++_rounds;
        _entries += round->size();
        _written.push_back(std::move(round));
        _complete.notify_one();
    }
}

void TrapJournal::completer() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _complete.wait(lock, [this] { return !_written.empty() || _writer_done; });
        if (_written.empty()) return;
        // Every group written by now, settled together: while one settles,
        // the groups written meanwhile wait for one settle of them all.
        std::deque<std::shared_ptr<Round>> rounds;
        rounds.swap(_written);
        lock.unlock();
        std::size_t entries = 0, tickets = 0;
        for (const auto& round : rounds) {
            for (auto& done : round->dones) done(round->why);
            entries += round->size();
            tickets += round->tickets.size();
        }
        settle_tickets(&rounds);
        rounds.clear();
        lock.lock();
        _done += entries;
        _settled += tickets;
        if (_waiting_for_room > 0) _room.notify_all();
        if (_done == _submitted) _drained.notify_all();
    }
}

// Each run of tickets for one settler, of groups that went alike (their
// `why`), in one call.
void TrapJournal::settle_tickets(std::deque<std::shared_ptr<Round>>* rounds) {
    JournalSettler* settler = nullptr;
    const std::string* why = nullptr;
    std::vector<std::unique_ptr<JournalTicket>> run;
    for (const auto& round : *rounds) {
        for (auto& [whose, ticket] : round->tickets) {
            if (!run.empty() && (whose != settler || round->why != *why)) {
                settler->settle(*why, &run);
                run.clear();
            }
            settler = whose;
            why = &round->why;
            run.push_back(std::move(ticket));
        }
    }
    if (!run.empty()) settler->settle(*why, &run);
}

void TrapJournal::cancel(const std::string& id, Done done) {
    JournalEntry taken_back;
    taken_back.log_line = kCancelLine + id + "\n";
    submit(taken_back, std::move(done));
}

std::string TrapJournal::cancel(const std::string& id) {
    JournalEntry taken_back;
    taken_back.log_line = kCancelLine + id + "\n";
    return commit(taken_back);
}

void TrapJournal::end(bool checkpoint) {
    if (_writer.joinable()) {
        drain();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            _wake.notify_all();
        }
        _writer.join();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _writer_done = true;
            _complete.notify_all();
        }
        for (auto& t : _completers) t.join();
        _completers.clear();
    }
    {
        std::unique_lock<std::mutex> lock(_mutex);
        end_segment();
        _open = false;
    }
    if (_journal_fd < 0) return;
    // The documents written from the journal without a flush, then the
    // mark that nothing before now needs reading at the next start.
    if (checkpoint && flush_filesystem(_dir)) write_checkpoint(_dir);
    ::close(_journal_fd);
    _journal_fd = -1;
}

std::size_t TrapJournal::rounds() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _rounds;
}

uint64_t TrapJournal::entries() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries;
}

}  // namespace trell

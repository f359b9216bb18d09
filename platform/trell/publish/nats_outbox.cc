/*
 * Keeps queued messages on disk as checksummed records in segment files and hands out names of the
 * form FILE:OFFSET for them. A message is appended by put, which returns once a shared flush
 * covers it, is fetched by read, and is ticked off by remove, which deletes the file when its
 * count of unsent records reaches zero. After a restart, list rebuilds the segment map and the
 * counts from the files, so it runs after open and before the first put. One mutex guards the map,
 * counts and current segment; a second one guards the flush progress, and put does not hold both
 * at once.
 */
#include "platform/trell/publish/nats_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

namespace trell {

namespace {

constexpr char kDir[] = "outbox";
constexpr char kTemp[] = ".tmp-";
constexpr char kLegacySuffix[] = ".msg";  // one file a message, of earlier versions
constexpr char kSuffix[] = ".seg";
// Beside a segment: the offsets (8 octets each) of its records already
// sent, so that a restart does not send them again.  Not flushed: one lost
// only means a message sent twice, which the stream's duplicate window and
// the consumer drop.
constexpr char kSentSuffix[] = ".sent";
constexpr char kMagic[4] = {'T', 'R', 'M', '1'};
// Length and hash cover the payload alone, so a 100-byte payload takes 116 bytes and the next
// record starts 116 further on.
constexpr std::size_t kHeader = 16;  // magic, length (32 bits), FNV-1a (64 bits)
// Checked before an append, not after: a segment one byte short of 8388608 still takes a whole
// record and ends up larger.
constexpr off_t kSegmentBytes = 8 << 20;
constexpr auto kSegmentAge = std::chrono::seconds(1);

// Names with a leading dot are left out, so temporary files do not match. "a.seg.sent" ends in
// ".sent" but not in ".seg", which keeps marks and segments apart.
bool ends_with(const std::string& name, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return name.size() > n && name[0] != '.' && name.compare(name.size() - n, n, suffix) == 0;
}

// The same function writes and checks the hash, so changing either constant makes the records
// already on disk fail their check.
uint64_t fnv1a(const std::string& data) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes is 44, 1, 0, 0. get_le
// reverses it.
void put_le(unsigned char* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_le(const unsigned char* at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// Returns 0 or the errno. A short write goes on where it stopped. The explicit offset leaves the
// descriptor's position alone, so readers can share the descriptor with the writer.
int pwrite_all(int fd, const std::string& text, off_t at) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// True only when all `size` bytes were read; reaching the end of the file first counts as failure.
bool pread_all(int fd, char* into, std::size_t size, off_t at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Wall-clock time, because segment names must sort across runs and reboots, which a steady clock
// does not give.
unsigned long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

// The head line and contents of a message, as a record holds them.
std::string encode(const OutboxMessage& message) {
    nlohmann::json head;
    head["subject"] = message.subject;
    head["id"] = message.id;
    // An array of pairs rather than an object keeps the order of the headers and any repeated
    // name. Set up front, it is also present when there are no headers.
    head["headers"] = nlohmann::json::array();
    for (const auto& h : message.headers) head["headers"].push_back({h.first, h.second});
    // The dump is one line, with line ends inside strings escaped, so the first newline ends the
    // head and the contents can be any bytes. Text that is not valid UTF-8 is replaced; by default
    // dump would throw on it.
    return head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" +
           message.data;
}

// Subject and id are required. Headers are optional, and an entry that is not a pair of strings is
// skipped without failing the message.
bool decode(const std::string& text, OutboxMessage* message) {
    const auto newline = text.find('\n');
    if (newline == std::string::npos) return false;
    const auto head = nlohmann::json::parse(text.substr(0, newline), nullptr, false);
    if (!head.is_object() || !head.contains("subject") || !head["subject"].is_string() ||
        !head.contains("id") || !head["id"].is_string())
        return false;
    message->subject = head["subject"].get<std::string>();
    message->id = head["id"].get<std::string>();
    message->headers.clear();
    if (head.contains("headers") && head["headers"].is_array()) {
        for (const auto& h : head["headers"]) {
            if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
                message->headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        }
    }
    message->data = text.substr(newline + 1);
    return true;
}

// The payload of the record at `at` of `fd`, when it is whole.
bool read_record(int fd, off_t at, off_t size, std::string* payload) {
    // Callers pass the segment's known size, so a record that would reach past it is refused. A
    // header alone needs 16 bytes: at offset 100 the size must be at least 116.
    if (at < 0 || at + static_cast<off_t>(kHeader) > size) return false;
    unsigned char header[kHeader];
    if (!pread_all(fd, reinterpret_cast<char*>(header), kHeader, at) ||
        std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return false;
    const uint64_t length = get_le(header + 4, 4);
    // Tested before the buffer is allocated, so a damaged length cannot ask for more memory than
    // the file has bytes.
    if (at + static_cast<off_t>(kHeader + length) > size) return false;
    payload->assign(length, '\0');
    if (length > 0 && !pread_all(fd, &(*payload)[0], length, at + static_cast<off_t>(kHeader)))
        return false;
    return fnv1a(*payload) == get_le(header + 8, 8);
}

// "x.seg:128" gives file "x.seg" and offset 128. A name without a colon returns false, which read
// and remove take to mean a message file of its own.
bool split_name(const std::string& name, std::string* file, off_t* at) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return false;
    *file = name.substr(0, colon);
    char* end = nullptr;
    const long long value = std::strtoll(name.c_str() + colon + 1, &end, 10);
    if (end == name.c_str() + colon + 1 || *end != '\0' || value < 0) return false;
    *at = static_cast<off_t>(value);
    return true;
}

}  // namespace

// Held by shared_ptr: a reader or a flush that took a copy keeps the descriptors open even after
// the segment has left the map and its file is unlinked.
struct Outbox::Segment {
    int fd = -1;
    off_t size = 0;
    unsigned long live = 0;  // records not yet sent
    bool unsynced = false;   // written since the last flush
    int sent_fd = -1;        // SEGMENT.sent, once a record is sent
    ~Segment() {
        if (fd >= 0) ::close(fd);
        if (sent_fd >= 0) ::close(sent_fd);
    }
};

Outbox::~Outbox() {
    // A segment of this run whose messages were all sent goes; the rest
    // waits for the next start.
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _segments.begin(); it != _segments.end();) {
        if (it->second->live == 0) {
            unlinkat(_dir_fd, it->first.c_str(), 0);
            unlinkat(_dir_fd, (it->first + kSentSuffix).c_str(), 0);
            it = _segments.erase(it);
        } else {
            ++it;
        }
    }
    _segments.clear();
    if (_dir_fd >= 0) ::close(_dir_fd);
}

bool Outbox::open(const std::string& store, std::string* error) {
    _shown = store + "/" + kDir;
    const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store_fd < 0) {
        *error = "cannot open " + store + ": " + std::strerror(errno);
        return false;
    }
    if (mkdirat(store_fd, kDir, 0750) != 0 && errno != EEXIST) {
        *error = "cannot create " + _shown + ": " + std::strerror(errno);
        ::close(store_fd);
        return false;
    }
    _dir_fd = openat(store_fd, kDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since the close that follows may change errno.
    const int err = errno;
    ::close(store_fd);
    if (_dir_fd < 0) {
        *error = err == ELOOP || err == ENOTDIR
                     ? _shown + " is a symbolic link or no directory; refusing to use it"
                     : "cannot open " + _shown + ": " + std::strerror(err);
        return false;
    }
    // ".tmp-<pid>-<n>" of a writer of earlier versions that is gone: a
    // message never queued.
    const int scan = dup(_dir_fd);
    // closedir closes the descriptor it was given, so the scan works on a duplicate and _dir_fd
    // stays open. A failed scan only skips the cleanup; the outbox is still usable.
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (dir == nullptr) {
        if (scan >= 0) ::close(scan);
        return true;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(kTemp, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + sizeof kTemp - 1, nullptr, 10);
        // Signal 0 only tests whether the process exists. ESRCH alone means it is gone; a
        // permission error means it runs, and its file stays. Zero and negative numbers are left
        // out because kill takes them as process groups.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlinkat(_dir_fd, name.c_str(), 0);
    }
    closedir(dir);
    return true;
}

// The old segment is dropped here only if nothing in it is live, as when its writes failed;
// otherwise it stays in the map until remove takes its last message. If creating the new file
// fails, _current stays empty and the next put tries again.
bool Outbox::start_segment(std::string* error) {
    if (!_current.empty()) {
        auto it = _segments.find(_current);
        if (it != _segments.end() && it->second->live == 0)
            drop_segment(it->first, it->second.get());
    }
    _current.clear();
    char buf[96];
    // Twenty digits with leading zeros make the order of the text the order of time. The process
    // ID and counter tell apart names made in the same nanosecond.
    std::snprintf(buf, sizeof buf, "%020llu-%ld-%lu%s", now_ns(), static_cast<long>(getpid()),
                  ++_made, kSuffix);
    const int fd = openat(_dir_fd, buf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "cannot create a segment in " + _shown + ": " + std::strerror(errno);
        return false;
    }
    auto segment = std::make_shared<Segment>();
    segment->fd = fd;
    _dir_unsynced = true;  // its name in the directory
    _segments[buf] = segment;
    _current = buf;
    _current_since = std::chrono::steady_clock::now();
    return true;
}

// Callers pass the map's own key as `file`, so the erase must come last: the reference dies with
// the entry.
void Outbox::drop_segment(const std::string& file, Segment*) {
    // The segment goes before its marks. A crash between the two leaves a stray .sent file, which
    // list clears; the other way round, the segment would remain without marks and be sent again.
    unlinkat(_dir_fd, file.c_str(), 0);
    unlinkat(_dir_fd, (file + kSentSuffix).c_str(), 0);
    if (file == _current) _current.clear();
    _segments.erase(file);  // its descriptor closes with the last reader
}

bool Outbox::put(const OutboxMessage& message, std::string* name, std::string* error) {
    const std::string payload = encode(message);
    std::string record(kHeader, '\0');
    std::memcpy(&record[0], kMagic, sizeof kMagic);
    put_le(reinterpret_cast<unsigned char*>(&record[4]), payload.size(), 4);
    put_le(reinterpret_cast<unsigned char*>(&record[8]), fnv1a(payload), 8);
    record += payload;

    std::unique_lock<std::mutex> lock(_mutex);
    // A non-empty _current is always a key of the map, because drop_segment clears it along with
    // the entry. Age is looked at only here, so an idle segment stays current until the next put.
    if (_current.empty() || _segments[_current]->size >= kSegmentBytes ||
        std::chrono::steady_clock::now() - _current_since >= kSegmentAge) {
        if (!start_segment(error)) return false;
    }
    const std::shared_ptr<Segment> segment = _segments[_current];
    const off_t at = segment->size;
    const int err = pwrite_all(segment->fd, record, at);
    // The size has not moved yet, so the next put writes at this same offset, over whatever part
    // of the record was written.
    if (err != 0) {
        if (ftruncate(segment->fd, at) != 0) {
            // The record cut short is not read back: its check fails.
        }
        *error = "cannot write a message in " + _shown + ": " + std::strerror(err);
        return false;
    }
    segment->size += static_cast<off_t>(record.size());
    // Counted before the lock is released: otherwise a remove of the segment's only other message
    // could delete the file with this record in it.
    ++segment->live;
    segment->unsynced = true;
    // Numbers this append across all segments; the record is on disk once _synced has reached the
    // number.
    const unsigned long long mine = ++_written;
    *name = _current + ":" + std::to_string(static_cast<long long>(at));

    lock.unlock();

    // One flush for what every writer of the moment appended.  Waiting
    // for it takes a lock of its own, so the writers woken by a flush do
    // not hold up those appending meanwhile.
    std::unique_lock<std::mutex> wait(_sync_mutex);
    // If writers 5, 6 and 7 have appended when 5 starts the flush, its target is 7, and 6 and 7
    // wake to find themselves done. Writer 8, appending after the target was taken, waits and then
    // flushes for itself.
    while (_synced < mine) {
        if (_syncing) {
            _synced_cv.wait(wait);
            continue;
        }
        _syncing = true;
        // Released before _mutex is taken, so the two locks are never nested and cannot deadlock
        // on their order.
        wait.unlock();
        lock.lock();
        const unsigned long long target = _written;
        std::vector<std::shared_ptr<Segment>> flush;
        for (auto& s : _segments) {
            if (s.second->unsynced) {
                // Cleared before the flush and under the lock: a record appended while the flush
                // runs sets it again and is picked up by the next one.
                s.second->unsynced = false;
                flush.push_back(s.second);
            }
        }
        // A new file's own flush does not make its directory entry durable, so the directory is
        // flushed as well when a segment was created.
        const bool directory = _dir_unsynced;
        _dir_unsynced = false;
        lock.unlock();
        int failed = 0;
        for (const auto& s : flush) {
            if (fdatasync(s->fd) != 0 && failed == 0) failed = errno;
        }
        // The names of segments new since the last flush.
        if (failed == 0 && directory && fsync(_dir_fd) != 0) failed = errno;
        if (failed != 0) {
            // Flushed again by the next writer that waits.
            lock.lock();
            for (auto& s : flush) s->unsynced = true;
            _dir_unsynced = _dir_unsynced || directory;
            --segment->live;
            lock.unlock();
        }
        wait.lock();
        _syncing = false;
        if (failed == 0) _synced = std::max(_synced, target);
        // Waiters are woken after a failure too; those not yet covered loop, and one of them
        // becomes the next to flush.
        _synced_cv.notify_all();
        if (failed != 0) {
            *error = "cannot write a message in " + _shown + ": " + std::strerror(failed);
            return false;
        }
    }
    return true;
}

// Must not run once put has started: it replaces map entries with segments opened read-only, and
// an append to the current one would then fail.
std::vector<std::string> Outbox::list() {
    std::vector<std::string> files, sent;
    const int scan = dup(_dir_fd);
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (dir == nullptr) {
        if (scan >= 0) ::close(scan);
        return files;
    }
    // A duplicated descriptor shares its position with _dir_fd, which the scan in open left at the
    // end; without the rewind no file would be found.
    rewinddir(dir);
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (ends_with(name, kSuffix) || ends_with(name, kLegacySuffix)) files.push_back(name);
        if (ends_with(name, kSentSuffix)) sent.push_back(name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& file : files) {
        if (ends_with(file, kLegacySuffix)) {
            names.push_back(file);
            continue;
        }
        const int fd = openat(_dir_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        auto segment = std::make_shared<Segment>();
        segment->fd = fd;
        struct stat st;
        segment->size = fstat(fd, &st) == 0 ? st.st_size : 0;
        std::set<off_t> done;
        const int sent_fd =
            openat(_dir_fd, (file + kSentSuffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (sent_fd >= 0) {
            unsigned char buf[8];
            // A mark cut short, fewer than 8 bytes at the end, stops the loop and is ignored.
            for (off_t at = 0; pread_all(sent_fd, reinterpret_cast<char*>(buf), 8, at); at += 8)
                done.insert(static_cast<off_t>(get_le(buf, 8)));
            ::close(sent_fd);
        }
        std::string payload;
        off_t at = 0;
        // Records are found only by stepping over the lengths of those before, so the walk ends at
        // the first one that fails its check.
        while (read_record(fd, at, segment->size, &payload)) {
            if (done.count(at) == 0) {
                names.push_back(file + ":" + std::to_string(static_cast<long long>(at)));
                ++segment->live;
            }
            at += static_cast<off_t>(kHeader + payload.size());
        }
        if (segment->live == 0) {
            unlinkat(_dir_fd, file.c_str(), 0);
            unlinkat(_dir_fd, (file + kSentSuffix).c_str(), 0);
            continue;
        }
        _segments[file] = segment;
    }
    // What was sent of a segment no longer there.
    for (const auto& name : sent) {
        // sizeof counts the closing NUL, so 5 characters come off: "a.seg.sent" becomes "a.seg".
        const std::string file = name.substr(0, name.size() - (sizeof kSentSuffix - 1));
        if (_segments.count(file) == 0) unlinkat(_dir_fd, name.c_str(), 0);
    }
    return names;
}

bool Outbox::read(const std::string& name, OutboxMessage* message) const {
    std::string file;
    off_t at = 0;
    std::string text;
    if (!split_name(name, &file, &at)) {
        // A message file of an earlier version.
        const int fd = openat(_dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return decode(text, message);
    }
    std::shared_ptr<Segment> segment;
    off_t size = 0;
    {
        // Only the lookup is locked. Size grows after a record is fully written, so every offset
        // below this copy is settled, and the disk read can run beside appends.
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _segments.find(file);
        if (it == _segments.end()) return false;
        segment = it->second;
        size = segment->size;
    }
    return read_record(segment->fd, at, size, &text) && decode(text, message);
}

// Call once for each message: the count goes down without a check whether this offset was already
// marked.
void Outbox::remove(const std::string& name) {
    std::string file;
    off_t at = 0;
    if (!split_name(name, &file, &at)) {
        unlinkat(_dir_fd, name.c_str(), 0);
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _segments.find(file);
    if (it == _segments.end() || it->second->live == 0) return;
    Segment& segment = *it->second;
    // The last message needs no mark, as the file itself goes: of three messages, the first two
    // removed leave marks and the third deletes both files. `segment` may dangle after the drop,
    // hence the return.
    if (--segment.live == 0) {
        drop_segment(it->first, &segment);
        return;
    }
    // Opened at the first mark and then kept. Appending puts new marks behind those of an earlier
    // run, which list still needs.
    if (segment.sent_fd < 0) {
        segment.sent_fd = openat(_dir_fd, (file + kSentSuffix).c_str(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    }
    if (segment.sent_fd >= 0) {
        unsigned char buf[8];
        put_le(buf, static_cast<uint64_t>(at), 8);
        if (::write(segment.sent_fd, buf, sizeof buf) != sizeof buf) {
            // Not recorded: sent once more after a restart, and dropped there.
        }
    }
}

}  // namespace trell

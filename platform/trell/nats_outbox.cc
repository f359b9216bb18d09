/*
 * Keeps unsent messages as files in one directory, a JSON line followed by the raw contents in
 * each. open() must succeed first, because the other operations work relative to the directory
 * descriptor it leaves in _dir_fd. put() writes and syncs a hidden temporary file and renames it
 * to a sortable name; list() returns those names in order, read() turns a file back into a
 * message, and remove() deletes it. Two atomic counters let several threads queue at once.
 */
#include "platform/trell/nats_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace trell {

namespace {

constexpr char kDir[] = "outbox";
// The leading dot keeps unfinished files out of list(), since is_message_name() refuses such
// names.
constexpr char kTemp[] = ".tmp-";
constexpr char kSuffix[] = ".msg";

// Returns 0 or the errno of the failure. A short write carries on from where it stopped, and a
// call interrupted by a signal is repeated.
int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool is_message_name(const std::string& name) {
    // sizeof counts the closing NUL, hence the "- 1" to compare just the four characters of
    // ".msg".
    return name.size() > sizeof kSuffix && name[0] != '.' &&
           name.compare(name.size() - (sizeof kSuffix - 1), sizeof kSuffix - 1, kSuffix) == 0;
}

// Wall-clock time, unlike a monotonic clock, still compares with the stamps in names left by an
// earlier run or before a reboot.
unsigned long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace

Outbox::~Outbox() {
    if (_dir_fd >= 0) ::close(_dir_fd);
}

bool Outbox::open(const std::string& store, std::string* error) {
    _shown = store + "/" + kDir;
    const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store_fd < 0) {
        *error = "cannot open " + store + ": " + std::strerror(errno);
        return false;
    }
    // An existing entry is accepted here whatever it is; the openat() below refuses a link or a
    // plain file.
    if (mkdirat(store_fd, kDir, 0750) != 0 && errno != EEXIST) {
        *error = "cannot create " + _shown + ": " + std::strerror(errno);
        ::close(store_fd);
        return false;
    }
    _dir_fd = openat(store_fd, kDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, as the close() that follows may change errno.
    const int err = errno;
    ::close(store_fd);
    if (_dir_fd < 0) {
        *error = err == ELOOP || err == ENOTDIR
                     ? _shown + " is a symbolic link or no directory; refusing to use it"
                     : "cannot open " + _shown + ": " + std::strerror(err);
        return false;
    }
    // ".tmp-<pid>-<n>" of a writer that is gone: a message never queued.
    const int scan = dup(_dir_fd);
    // closedir() closes the descriptor given to fdopendir(), so the scan gets a duplicate and
    // _dir_fd stays open.
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (dir == nullptr) {
        if (scan >= 0) ::close(scan);
        // Clearing leftovers is optional: the outbox is usable even when the scan cannot start.
        return true;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(kTemp, 0) != 0) continue;
        // Conversion stops at the second dash, so ".tmp-1234-7" gives 1234. The test for a
        // positive number matters because kill() takes 0 and negative values as process groups.
        // Signal 0 only probes, and ESRCH alone means the process is gone; EPERM means it runs
        // under another user.
        const long pid = std::strtol(name.c_str() + sizeof kTemp - 1, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlinkat(_dir_fd, name.c_str(), 0);
    }
    closedir(dir);
    return true;
}

bool Outbox::put(const OutboxMessage& message, std::string* name, std::string* error) {
    // A name after every earlier one of this process: the time, raised
    // past the last name's when the clock has not moved on.
    unsigned long long stamp = now_ns();
    unsigned long long last = _last.load();
    // A failed exchange reloads `last`, and the new stamp is worked out again. On success `last`
    // still holds the previous stamp, so the line after the loop arrives at the value just stored.
    // With a last stamp of 100 and a clock at 90, the message gets 101.
    while (!_last.compare_exchange_weak(last, std::max(stamp, last + 1))) {
    }
    stamp = std::max(stamp, last + 1);
    const unsigned long n = ++_sequence;
    char buf[96];
    // Twenty digits hold the largest 64-bit value, and the zero padding makes text order the same
    // as numeric order, which list() depends on.
    std::snprintf(buf, sizeof buf, "%020llu-%ld-%lu%s", stamp, static_cast<long>(getpid()), n,
                  kSuffix);
    *name = buf;
    const std::string temp = kTemp + std::to_string(getpid()) + "-" + std::to_string(n);

    nlohmann::json head;
    head["subject"] = message.subject;
    head["id"] = message.id;
    head["headers"] = nlohmann::json::array();
    // Headers are stored as [name, value] pairs, not as object keys, so their order and repeated
    // names survive.
    for (const auto& h : message.headers) head["headers"].push_back({h.first, h.second});
    // Compact JSON escapes line feeds inside strings, so the first one in the file always ends the
    // head, and the contents can follow unescaped. Invalid UTF-8 in the head is replaced; by
    // default dump() would throw.
    const std::string text =
        head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" + message.data;

    const int fd =
        openat(_dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "cannot create a message in " + _shown + ": " + std::strerror(errno);
        return false;
    }
    // The order carries the guarantee: contents are synced before the rename, so a crash cannot
    // leave a message name on half-written data, and the directory is synced after it, so the name
    // itself lasts. `err` keeps the first failure and skips the later steps, except the close.
    int err = write_all(fd, text);
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && renameat(_dir_fd, temp.c_str(), _dir_fd, name->c_str()) != 0) err = errno;
    if (err == 0 && fsync(_dir_fd) != 0) err = errno;
    if (err != 0) {
        unlinkat(_dir_fd, temp.c_str(), 0);
        // The rename may already have happened when the directory sync fails, so both names are
        // removed; one that does not exist does no harm.
        unlinkat(_dir_fd, name->c_str(), 0);
        *error = "cannot write a message in " + _shown + ": " + std::strerror(err);
        return false;
    }
    return true;
}

std::vector<std::string> Outbox::list() const {
    std::vector<std::string> names;
    const int scan = dup(_dir_fd);
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (dir == nullptr) {
        if (scan >= 0) ::close(scan);
        return names;
    }
    // The duplicate shares its read position with _dir_fd, which an earlier scan left at the end;
    // without this a second call would find nothing.
    rewinddir(dir);
    while (const dirent* e = readdir(dir)) {
        if (is_message_name(e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir() promises no order; sorting the names puts the oldest stamp first.
    std::sort(names.begin(), names.end());
    return names;
}

bool Outbox::read(const std::string& name, OutboxMessage* message) const {
    const int fd = openat(_dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto newline = text.find('\n');
    if (newline == std::string::npos) return false;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the is_object()
    // test below turns away.
    const auto head = nlohmann::json::parse(text.substr(0, newline), nullptr, false);
    if (!head.is_object() || !head.contains("subject") || !head["subject"].is_string() ||
        !head.contains("id") || !head["id"].is_string())
        return false;
    // *message is changed only from here on, once subject and id are known to be strings.
    // Malformed header entries are left out without failing the read.
    message->subject = head["subject"].get<std::string>();
    message->id = head["id"].get<std::string>();
    message->headers.clear();
    if (head.contains("headers") && head["headers"].is_array()) {
        for (const auto& h : head["headers"]) {
            if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
                message->headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        }
    }
    // Everything after the first line feed, further line feeds included; it may be empty.
    message->data = text.substr(newline + 1);
    return true;
}

void Outbox::remove(const std::string& name) {
    unlinkat(_dir_fd, name.c_str(), 0);
}

}  // namespace trell

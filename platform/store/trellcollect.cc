// The collect store.  Each document is written to an unnamed file in the
// directory it goes to (O_TMPFILE) and linked to its final name only when
// committed, so a crash leaves nothing behind.  That directory is the store
// directory, or for a thread that asked for shards (set_shard) one of the
// store's shard directories (shard_dirs.h).  Where the filesystem has no
// unnamed files, a named temporary file carries the writer's process id, and
// a store opening the directory removes those whose writer is gone.  Every
// name is made relative to the directory's descriptor, never through a
// link, and a committed document leaves nothing of itself in memory: its
// outcome goes to the sinks and to the scope that asked, and that is all.
#include "platform/store/trellcollect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "host/collect_file.h"
#include "host/log.h"
#include "platform/store/group_flush.h"
#include "platform/store/hex_text.h"
#include "platform/store/shard_dirs.h"
#include "platform/store/sink_list.h"
#include "platform/store/store_files.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trelllog/utc_time.h"

namespace {

std::mutex g_mutex;
std::string g_dir = "collected";
bool g_dir_ready = false;
trellcollect::Counts g_counts{0, 0, 0, 0, 0};
std::atomic<std::size_t> g_open{0};
std::atomic<unsigned long> g_sequence{0};
std::atomic<bool> g_refusing{false};
std::atomic<bool> g_unnamed{true};

thread_local trellcollect::Scope::State* t_scope = nullptr;
thread_local std::string t_next_name;  // set_next_name
thread_local std::string t_next_dir;   // set_next_name: the shard of the name
thread_local std::string t_shard;      // set_shard
thread_local bool t_held = false;      // set_held

// The links of documents in the store directory itself; a shard directory
// has its own.
trellcollect::GroupFlush g_directory_flush(true);
trellcollect::ShardDirectories g_shards;

constexpr char kIncompleteLine[] = "<QOR_INCOMPLETE_BLOCKS blocks=\"";

// Opens the store directory `dir` (made on first use), removing what dead
// writers left there.
void prepare_directory_locked(const std::string& dir) {
    g_dir_ready = trellcollect::make_directories(dir);
    if (!g_dir_ready) return;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    trellcollect::remove_orphans(fd, dir);
    ::close(fd);
}

std::string store_directory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_dir_ready) prepare_directory_locked(g_dir);
    return g_dir;
}

// "20261222T113037.123Z-<pid>-<sequence>": unique across threads (the
// sequence) and processes (the pid).
std::string unique_part() {
    return trelllog::compact_utc(std::chrono::system_clock::now()) + "-" +
           std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(++g_sequence);
}

}  // namespace

struct trellcollect::Scope::State {
    mutable std::mutex mutex;
    std::vector<Outcome> outcomes;
};

struct CollectFile::Impl {
    std::string dir;
    std::string kind, address;  // as given
    std::string stem;           // <kind>-<address>[-<tag>]
    std::string tag;            // as given, "" for none
    std::string temp_name;      // a named temporary file, or "" for an unnamed one
    std::string relative;       // the shard directory in the store, "" for none
    std::shared_ptr<trellcollect::ShardDirectory> shard;  // when `relative` is set
    int dir_fd = -1;  // the directory written to, for every name
    int fd = -1;
    FILE* file = nullptr;
    bool held = t_held;    // kept in `contents`, not written (set_held)
    std::string contents;  // of a held document
    bool ended = false;
    bool failed = false;  // the document cannot be committed
    bool tagged = false;
    std::string reason;      // why it failed
    std::string incomplete;  // the incomplete-blocks names written
    unsigned long long bytes = 0;
    EVP_MD_CTX* digest = nullptr;  // of the contents written so far
    trellcollect::Scope::State* scope = t_scope;

    ~Impl() {
        EVP_MD_CTX_free(digest);
        close_directory();
    }

    // The directory written to, as messages and paths show it.
    std::string written_dir() const { return relative.empty() ? dir : dir + "/" + relative; }

    std::string shown_path() const {
        return temp_name.empty() ? written_dir() + "/(unnamed " + stem + ")"
                                 : written_dir() + "/" + temp_name;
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

    void close_directory() {
        if (shard == nullptr && dir_fd >= 0) ::close(dir_fd);
        shard.reset();
        dir_fd = -1;
    }

    void release_file() {
        if (file != nullptr) {
            std::fclose(file);
        } else if (fd >= 0) {
            ::close(fd);
        }
        file = nullptr;
        fd = -1;
        if (!temp_name.empty() && dir_fd >= 0) unlinkat(dir_fd, temp_name.c_str(), 0);
    }

    // Ends the document without committing it.  `lost`: a commit was asked
    // for and failed.
    void drop(bool lost) {
        release_file();
        close_directory();
        ended = true;
        if (scope != nullptr) record(outcome(std::string(), false, lost));
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_counts.discarded;
        if (tagged) ++g_counts.tagged_discarded;
        if (lost) ++g_counts.commit_failed;
    }

    trellcollect::Outcome outcome(const std::string& path, bool committed, bool lost) {
        trellcollect::Outcome o;
        o.kind = kind;
        o.agent = address;
        o.tag = tag;
        o.path = path;
        o.committed = committed;
        o.lost = lost;
        o.reason = lost ? reason : std::string();
        o.incomplete = incomplete;
        o.bytes = bytes;
        if (committed && digest != nullptr) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (EVP_DigestFinal_ex(digest, md, &n) == 1) o.sha256 = trellcollect::hex_text(md, n);
        }
        return o;
    }

    void record(trellcollect::Outcome o) {
        if (scope == nullptr) return;
        std::lock_guard<std::mutex> lock(scope->mutex);
        scope->outcomes.push_back(std::move(o));
    }

    // Opens the directory the document goes to: the store's, or its shard.
    bool open_directory(const std::string& prefix) {
        // A name given with its shard (a copy of a document of another
        // store) goes to that shard.
        std::string given;
        given.swap(t_next_dir);
        if (prefix.empty() && given.empty()) {
            dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd < 0) fail("cannot create a document in");
            return dir_fd >= 0;
        }
        relative = !given.empty() ? given
                                  : trellcollect::shard_directory(prefix, std::time(nullptr),
                                                                  trellcollect::next_shard_slot());
        std::string why;
        shard = g_shards.open(-1, dir, relative, &why);
        if (shard == nullptr) {
            fail("cannot create a document in", why.c_str());
            return false;
        }
        dir_fd = shard->fd;
        return true;
    }

    // Whether the document can take more contents.
    bool writable() const { return !ended && !failed && (held || file != nullptr); }

    // Opens the file the document is written to.
    void open_file() {
        if (!open_directory(t_shard)) return;
        digest = EVP_MD_CTX_new();
        if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) {
            fail("cannot create a document in", "no SHA-256 digest to be had");
            return;
        }
        if (held) return;  // its contents stay in memory
        if (g_unnamed.load()) {
            fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
            // Filesystems without unnamed files answer EOPNOTSUPP or EISDIR.
            if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                fail("cannot create a document in");
                return;
            }
        }
        if (fd < 0) {
            fd = trellcollect::create_temp(dir_fd, stem, &temp_name);
            if (fd < 0) {
                fail("cannot create");
                temp_name.clear();
                return;
            }
        }
        file = fdopen(fd, "w");
        if (file == nullptr) fail("cannot open");
    }

    // The names of the incomplete-blocks line starting any line of `text`.
    void note_incomplete(const std::string& text) {
        const std::size_t start = sizeof kIncompleteLine - 1;
        for (std::size_t at = 0; at < text.size();) {
            if (text.compare(at, start, kIncompleteLine) == 0) {
                const auto quote = text.find('"', at + start);
                incomplete =
                    text.substr(at + start, quote == std::string::npos ? std::string::npos
                                                                       : quote - at - start);
            }
            const auto newline = text.find('\n', at);
            if (newline == std::string::npos) break;
            at = newline + 1;
        }
    }

    // Whether the store's path still names the directory written to.
    bool still_at_its_path() const {
        struct stat here, there;
        return fstat(dir_fd, &here) == 0 && stat(written_dir().c_str(), &there) == 0 &&
               here.st_dev == there.st_dev && here.st_ino == there.st_ino;
    }

    // Ends a held document: its final name, made unique by the process id
    // and sequence, and its contents go to the scope; nothing to the disk.
    bool hold() {
        std::string given;
        given.swap(t_next_name);
        const std::string name = !given.empty() ? given : stem + "-" + unique_part() + ".xml";
        close_directory();
        ended = true;
        trellcollect::Outcome o = outcome(written_dir() + "/" + name, true, false);
        o.held = std::make_shared<const std::string>(std::move(contents));
        record(std::move(o));
        return true;
    }

    // Gives the written file its final name, which no other document has.
    bool link_final(std::string* final_name) {
        std::string given;
        given.swap(t_next_name);
        for (int attempt = 0; attempt < 100; ++attempt) {
            *final_name =
                attempt == 0 && !given.empty() ? given : stem + "-" + unique_part() + ".xml";
            int rc;
            if (temp_name.empty()) {
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                rc = linkat(AT_FDCWD, self.c_str(), dir_fd, final_name->c_str(), AT_SYMLINK_FOLLOW);
            } else {
                rc = linkat(dir_fd, temp_name.c_str(), dir_fd, final_name->c_str(), 0);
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
    ++g_open;
    _impl->dir = store_directory();
    _impl->kind = kind != nullptr ? kind : "doc";
    _impl->address = address != nullptr ? address : "unknown";
    _impl->stem =
        trellcollect::sanitize(_impl->kind) + "-" + trellcollect::sanitize(_impl->address);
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
    --g_open;
}

int CollectFile::printCollect(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintCollect(format, args);
    va_end(args);
    return n;
}

int CollectFile::vprintCollect(const char* format, va_list args) {
    if (!_impl->writable()) return -1;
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
    _impl->note_incomplete(text);
    if (_impl->held) {
        _impl->contents += text;
    } else if (std::fwrite(text.data(), 1, text.size(), _impl->file) != text.size() ||
               std::ferror(_impl->file)) {
        _impl->fail("cannot write");
        return -1;
    }
    EVP_DigestUpdate(_impl->digest, text.data(), text.size());
    _impl->bytes += text.size();
    return n;
}

bool CollectFile::closeCollect() {
    if (_impl->ended) return false;
    if (g_refusing.load()) _impl->fail("not committing", "stopped");
    if (!_impl->writable()) {
        _impl->drop(true);
        return false;
    }
    if (_impl->held) return _impl->hold();
    // The contents are on disk before the document gets its name (its own
    // fdatasync: writers on several threads flush theirs at once), and the
    // name is on disk before closeCollect returns (one fsync of the
    // directory shared with the documents linked there at the same moment).
    if (std::fflush(_impl->file) != 0) {
        _impl->fail("cannot write");
        _impl->drop(true);
        return false;
    }
    if (fdatasync(_impl->fd) != 0) {
        _impl->fail("cannot write");
        _impl->drop(true);
        return false;
    }
    if (g_refusing.load()) {
        _impl->fail("not committing", "stopped");
        _impl->drop(true);
        return false;
    }
    std::string final_name;
    if (!_impl->link_final(&final_name)) {
        _impl->fail("cannot commit");
        _impl->drop(true);
        return false;
    }
    // A store moved away while the document was written would hold it
    // under a path that is not the one reported.
    if (!_impl->still_at_its_path()) {
        unlinkat(_impl->dir_fd, final_name.c_str(), 0);
        errno = ENOENT;
        _impl->fail("cannot commit");
        _impl->drop(true);
        return false;
    }
    _impl->release_file();
    // A name whose directory could not be flushed may be gone after a
    // crash: the document is not reported stored, and not left to be
    // found under a name nobody was told of.
    const int dir_err = _impl->shard != nullptr ? _impl->shard->flush.flush(_impl->dir_fd)
                                                : g_directory_flush.flush(_impl->dir_fd);
    if (dir_err != 0) {
        unlinkat(_impl->dir_fd, final_name.c_str(), 0);
        errno = dir_err;
        _impl->fail("cannot commit");
        _impl->drop(true);
        return false;
    }
    _impl->close_directory();
    _impl->ended = true;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_counts.committed;
    }
    trellcollect::Outcome outcome =
        _impl->outcome(_impl->written_dir() + "/" + final_name, true, false);
    trellcollect::deliver_to_sinks(&outcome);
    _impl->record(std::move(outcome));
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
    g_shards.clear();
    prepare_directory_locked(dir);
    return g_dir_ready;
}

std::string directory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dir;
}

Counts counts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_counts;
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_counts = Counts{0, 0, 0, 0, 0};
}

std::size_t open_documents() {
    return g_open.load();
}

std::size_t flush_rounds() {
    return GroupFlush::all_rounds();
}

unsigned long name_sequence() {
    return g_sequence.load();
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

bool takes_next_name(const std::string& name) {
    const auto slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return base.size() > 4 && base[0] != '.' && sanitize(base) == base &&
           base.compare(base.size() - 4, 4, ".xml") == 0 &&
           (slash == std::string::npos || is_document_path(name));
}

void set_next_name(const std::string& name) {
    const auto slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const bool plain = takes_next_name(name);
    t_next_name = plain ? base : std::string();
    t_next_dir = plain && slash != std::string::npos ? name.substr(0, slash) : std::string();
}

void set_shard(const std::string& prefix) {
    t_shard =
        sanitize(prefix) == prefix && !prefix.empty() && prefix[0] != '.' ? prefix : std::string();
}

std::string relative_path(const std::string& path) {
    const std::string root = directory() + "/";
    if (path.compare(0, root.size(), root) == 0) return path.substr(root.size());
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void set_held(bool held) {
    t_held = held;
}

void settle_held(Outcome* outcome, bool stored) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (stored) {
            ++g_counts.committed;
        } else {
            ++g_counts.discarded;
            ++g_counts.commit_failed;
            if (!outcome->tag.empty()) ++g_counts.tagged_discarded;
        }
    }
    if (stored) deliver_to_sinks(outcome);
}

std::string write_document(const std::string& relative, const std::string& bytes) {
    const auto slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (!is_document_path(relative)) return "not a document's path: " + relative;
    const std::string dir = store_directory();
    std::shared_ptr<ShardDirectory> shard;
    int dir_fd = -1;
    std::string why;
    if (slash == std::string::npos) {
        dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return std::strerror(errno);
    } else {
        shard = g_shards.open(-1, dir, relative.substr(0, slash), &why);
        if (shard == nullptr) return why;
        dir_fd = shard->fd;
    }
    const int fd =
        openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < bytes.size() && err == 0) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0) {
                err = ENOSPC;
            } else if (errno != EINTR) {
                err = errno;
            }
        }
        ::close(fd);
    }
    if (shard == nullptr) ::close(dir_fd);
    return err == 0 ? std::string() : std::strerror(err);
}

void set_unnamed_temp_files(bool enabled) {
    g_unnamed.store(enabled);
}

}  // namespace trellcollect

// The collect store: each document is written to a temporary file in the
// store directory and renamed to its final name only when committed.
#include "platform/trellcollect/trellcollect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "host/collect_file.h"
#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace {

std::mutex g_mutex;
std::string g_dir = "collected";
bool g_dir_ready = false;
std::vector<std::string> g_committed;
std::size_t g_discarded = 0;
std::size_t g_tagged_created = 0;
std::size_t g_tagged_discarded = 0;
std::atomic<unsigned long> g_sequence{0};

void host_log(const char* what, const std::string& path) {
    logMessage(3000, trelllog::kHostFacility, "trellcollect: %s %s: %s\n", what, path.c_str(),
               std::strerror(errno));
}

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

std::string store_directory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_dir_ready) g_dir_ready = make_directories(g_dir);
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

struct CollectFile::Impl {
    std::string dir;
    std::string stem;  // <kind>-<address>[-<tag>]
    std::string temp_path;
    FILE* file = nullptr;
    bool ended = false;
    bool failed = false;  // a write failed: the document cannot be committed
    bool tagged = false;

    void fail(const char* what) {
        if (!failed) host_log(what, temp_path);
        failed = true;
    }

    void drop() {
        if (file != nullptr) std::fclose(file);
        file = nullptr;
        if (!temp_path.empty()) unlink(temp_path.c_str());
        ended = true;
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_discarded;
        if (tagged) ++g_tagged_discarded;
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
        _impl->tagged = true;
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_tagged_created;
    }
    std::string pattern = _impl->dir + "/." + _impl->stem + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        _impl->temp_path = pattern;
        _impl->fail("cannot create");
        return;
    }
    _impl->temp_path = name.data();
    _impl->file = fdopen(fd, "w");
    if (_impl->file == nullptr) {
        ::close(fd);
        _impl->fail("cannot open");
    }
}

CollectFile::~CollectFile() {
    if (!_impl->ended) _impl->drop();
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
    const int n = std::vfprintf(_impl->file, format, args);
    if (n < 0 || std::ferror(_impl->file)) {
        _impl->fail("cannot write");
        return -1;
    }
    return n;
}

bool CollectFile::closeCollect() {
    if (_impl->ended) return false;
    if (_impl->file == nullptr || _impl->failed) {
        _impl->drop();
        return false;
    }
    if (std::fflush(_impl->file) != 0 || fsync(fileno(_impl->file)) != 0) {
        _impl->fail("cannot flush");
        _impl->drop();
        return false;
    }
    std::fclose(_impl->file);
    _impl->file = nullptr;

    // link() refuses an existing name, so no committed document is ever
    // replaced; on a clash the next sequence number is taken.
    std::string final_path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        final_path = _impl->dir + "/" + _impl->stem + "-" + unique_part() + ".xml";
        if (link(_impl->temp_path.c_str(), final_path.c_str()) == 0) break;
        if (errno != EEXIST) {
            _impl->fail("cannot commit");
            _impl->drop();
            return false;
        }
        final_path.clear();
    }
    if (final_path.empty()) {
        errno = EEXIST;
        _impl->fail("cannot commit");
        _impl->drop();
        return false;
    }
    unlink(_impl->temp_path.c_str());
    const int dir_fd = ::open(_impl->dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        ::close(dir_fd);
    }
    _impl->ended = true;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_committed.push_back(final_path);
    return true;
}

bool CollectFile::discardCollect() {
    if (_impl->ended) return false;
    _impl->drop();
    return true;
}

namespace trellcollect {

bool set_directory(const std::string& dir) {
    if (!make_directories(dir)) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dir = dir;
    g_dir_ready = true;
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
    return Counts{g_committed.size(), g_discarded, g_tagged_created, g_tagged_discarded};
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_committed.clear();
    g_discarded = 0;
    g_tagged_created = 0;
    g_tagged_discarded = 0;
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

}  // namespace trellcollect

#include "platform/store/shard_dirs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "platform/store/store_files.h"

namespace trellcollect {

namespace {

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool plain_component(const std::string& part) {
    if (part.empty() || part[0] == '.') return false;
    for (const char c : part)
        if (!name_char(c)) return false;
    return true;
}

bool digits(const std::string& part, std::size_t n) {
    if (part.size() != n) return false;
    for (const char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

bool hex2(const std::string& part) {
    if (part.size() != 2) return false;
    for (const char c : part)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const auto slash = path.find('/', at);
        parts.push_back(
            path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) return parts;
        at = slash + 1;
    }
}

bool shard_parts(const std::vector<std::string>& parts, std::size_t levels) {
    if (parts.size() < levels || levels < 1) return false;
    if (!plain_component(parts[0])) return false;
    if (levels >= 2 && !digits(parts[1], 10)) return false;
    if (levels >= 3 && !hex2(parts[2])) return false;
    return true;
}

std::atomic<unsigned> g_thread_seed{0};

// Marks the directory `fd` as the top of a hierarchy for the allocator of
// filesystems that have one (ext4's FS_TOPDIR_FL): the directories made in
// it are spread over the filesystem's groups, so that files written at once
// into different shards get their inodes from different groups and
// different inode table blocks, instead of queueing for the same ones.
// Elsewhere it does nothing.
void spread_subdirectories(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_TOPDIR_FL) != 0) return;
    flags |= FS_TOPDIR_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

}  // namespace

std::string shard_directory(const std::string& prefix, std::time_t time, unsigned slot) {
    struct tm tm;
    gmtime_r(&time, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "/%04d%02d%02d%02d/%02x", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, slot & 0xffu);
    return prefix + buf;
}

bool shard_hour_start(const std::string& hour, std::chrono::system_clock::time_point* start) {
    struct tm tm {};
    if (hour.size() != 10 || strptime(hour.c_str(), "%Y%m%d%H", &tm) == nullptr) return false;
    *start = std::chrono::system_clock::from_time_t(timegm(&tm));
    return true;
}

unsigned next_shard_slot() {
    // Threads start 97 shards apart (97 is prime to 256, so every start
    // differs for the first 256 threads) and each walks them one by one.
    thread_local unsigned next = g_thread_seed.fetch_add(1) * 97u;
    return next++ & 0xffu;
}

ShardDirectory::~ShardDirectory() {
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<ShardDirectory> ShardDirectories::open(int root_fd, const std::string& root,
                                                       const std::string& relative,
                                                       std::string* why) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _open.find(relative);
    if (found != _open.end()) return found->second;
    const std::vector<std::string> parts = split(relative);
    struct RootFd {
        int fd;
        bool own;
        ~RootFd() {
            if (own && fd >= 0) ::close(fd);
        }
    } opened{root_fd, root_fd < 0};
    if (opened.own) opened.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened.fd < 0) {
        *why = "cannot open " + root + ": " + std::strerror(errno);
        return nullptr;
    }
    root_fd = opened.fd;
    // A new hour: the directories of older hours are let go (documents
    // still writing hold on to theirs).
    if (parts.size() >= 2 && parts[1] != _hour) {
        if (parts[1] > _hour) {
            _open.clear();
            _hour = parts[1];
        }
    }
    int parent = root_fd;
    int fd = -1;
    std::string shown = root;
    for (std::size_t level = 0; level < parts.size(); ++level) {
        const std::string& part = parts[level];
        shown += "/" + part;
        if (!plain_component(part)) {
            *why = "not a store directory name: " + shown;
            break;
        }
        const bool made = mkdirat(parent, part.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            *why = "cannot create " + shown + ": " + std::strerror(errno);
            break;
        }
        fd = openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *why = "cannot open " + shown + ": " + std::strerror(errno);
            break;
        }
        // Its name on disk before any document in it is reported: made here,
        // or made a moment ago by another writer that may not have flushed
        // it yet.
        struct stat st;
        const bool fresh = made || (fstat(fd, &st) == 0 && st.st_ctime + 2 >= std::time(nullptr));
        if (fresh && fsync(parent) != 0) {
            *why = "cannot flush the directory of " + shown + ": " + std::strerror(errno);
            ::close(fd);
            fd = -1;
            break;
        }
        if (made && level + 1 < parts.size()) spread_subdirectories(fd);
        if (parent != root_fd) ::close(parent);
        parent = fd;
    }
    if (!why->empty()) {
        if (parent != root_fd && parent != fd) ::close(parent);
        return nullptr;
    }
    auto dir = std::make_shared<ShardDirectory>();
    dir->relative = relative;
    dir->fd = fd;
    // What writers killed before they committed left here (named temporary
    // files, where the filesystem has no unnamed ones).
    remove_orphans(fd, shown);
    _open[relative] = dir;
    return dir;
}

void ShardDirectories::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open.clear();
    _hour.clear();
}

bool is_document_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    const std::vector<std::string> parts = split(path);
    const std::string& name = parts.back();
    if (!plain_component(name) || name.size() < 5 || name.compare(name.size() - 4, 4, ".xml") != 0)
        return false;
    if (parts.size() == 1) return true;
    return parts.size() == 4 && shard_parts(parts, 3);
}

bool is_shard_path(const std::string& path, int levels) {
    const std::vector<std::string> parts = split(path);
    return levels >= 1 && levels <= 3 && parts.size() == static_cast<std::size_t>(levels) &&
           shard_parts(parts, static_cast<std::size_t>(levels));
}

}  // namespace trellcollect

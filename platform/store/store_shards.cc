/*
 * Walks and tidies the three-level shard tree of a store, working from an open descriptor of the
 * store directory. Listing and removal share one walker, for_each_shard, which opens prefix, hour
 * and shard in turn and hands their descriptors to a callback; open_entry_directory leads from a
 * listed path back to the directory that holds it. In both, a name must pass is_shard_path before
 * it is opened as a shard level, and links are not followed. No state is kept between calls, and
 * dir_fd stays the caller's.
 */
#include "platform/store/store_shards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/store/shard_dirs.h"

namespace trell {

namespace {

int open_dir_at(int dir_fd, const std::string& name) {
    return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the directory `dir_fd` (without "." and ".."); false when
// it cannot be listed.
bool names_in(int dir_fd, std::vector<std::string>* names) {
    // Opening "." gives a descriptor with its own read position. A duplicate of dir_fd would share
    // one, so a second listing could start at the end and find nothing.
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    // Until fdopendir succeeds fd is still ours to close; afterwards closedir closes it.
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    closedir(d);
    return true;
}

// Calls `each(prefix_fd, hour_fd, shard_fd, relative)` for every shard
// directory of the store.
template <typename Each>
void for_each_shard(int dir_fd, Each each) {
    std::vector<std::string> top;
    if (!names_in(dir_fd, &top)) return;
    for (const auto& prefix : top) {
        if (!trellcollect::is_shard_path(prefix, 1)) continue;
        const int prefix_fd = open_dir_at(dir_fd, prefix);
        if (prefix_fd < 0) continue;
        std::vector<std::string> hours;
        // A directory that cannot be listed leaves the vector empty, so the walk goes on with the
        // next one.
        names_in(prefix_fd, &hours);
        for (const auto& hour : hours) {
            if (!trellcollect::is_shard_path(prefix + "/" + hour, 2)) continue;
            const int hour_fd = open_dir_at(prefix_fd, hour);
            if (hour_fd < 0) continue;
            std::vector<std::string> shards;
            names_in(hour_fd, &shards);
            for (const auto& shard : shards) {
                const std::string relative = prefix + "/" + hour + "/" + shard;
                if (!trellcollect::is_shard_path(relative, 3)) continue;
                const int shard_fd = open_dir_at(hour_fd, shard);
                if (shard_fd < 0) continue;
                // The descriptors are closed after this call, so a callback must not keep them.
                each(prefix_fd, hour_fd, shard_fd, prefix, hour, shard);
                ::close(shard_fd);
            }
            ::close(hour_fd);
        }
        ::close(prefix_fd);
    }
}

}  // namespace

bool list_store_entries(int dir_fd, std::vector<std::string>* names) {
    // The prefix directories themselves are among these names, beside the paths of what their
    // shards hold.
    if (!names_in(dir_fd, names)) return false;
    for_each_shard(dir_fd, [names](int, int, int shard_fd, const std::string& prefix,
                                   const std::string& hour, const std::string& shard) {
        std::vector<std::string> here;
        names_in(shard_fd, &here);
        for (const auto& name : here)
            names->push_back(prefix + "/" + hour + "/" + shard + "/" + name);
    });
    return true;
}

int open_entry_directory(int dir_fd, const std::string& path, std::string* name) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        *name = path;
        // A duplicate, so the caller closes the result in either case and keeps dir_fd.
        return fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    }
    const std::string relative = path.substr(0, slash);
    if (!trellcollect::is_shard_path(relative, 3)) {
        errno = EINVAL;
        return -1;
    }
    *name = path.substr(slash + 1);
    int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    // For "p/h/s" the components start at 0, 2 and 4; after the last, at is 6, past the size of 5,
    // and the loop ends.
    for (std::size_t at = 0; fd >= 0 && at <= relative.size();) {
        const auto end = std::min(relative.find('/', at), relative.size());
        const int next = open_dir_at(fd, relative.substr(at, end - at));
        const int err = errno;
        ::close(fd);
        // close may change errno, and the caller is promised the reason openat failed.
        errno = err;
        fd = next;
        at = end + 1;
    }
    return fd;
}

std::size_t remove_empty_shards(int dir_fd, const std::string& shown,
                                std::chrono::system_clock::time_point before,
                                std::vector<std::string>* failures) {
    std::size_t removed = 0;
    std::vector<std::pair<std::string, std::string>> hours;  // prefix, hour
    for_each_shard(dir_fd, [&](int, int hour_fd, int, const std::string& prefix,
                               const std::string& hour, const std::string& shard) {
        std::chrono::system_clock::time_point t;
        // An hour starting at 10:00 is left alone while `before` is 10:59 and may go from 11:00
        // on.
        if (!trellcollect::shard_hour_start(hour, &t) || t + std::chrono::hours(1) > before) return;
        // The kernel refuses to remove a directory that is not empty, so no look beforehand is
        // needed.
        if (unlinkat(hour_fd, shard.c_str(), AT_REMOVEDIR) == 0) {
            ++removed;
            // The walk visits the shards of one hour in a row, so comparing with the last pair is
            // enough to keep each hour once.
            if (hours.empty() || hours.back() != std::make_pair(prefix, hour))
                hours.emplace_back(prefix, hour);
        } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
            failures->push_back("cannot remove " + shown + "/" + prefix + "/" + hour + "/" + shard +
                                ": " + std::strerror(errno));
        }
    });
    for (const auto& [prefix, hour] : hours) {
        const int prefix_fd = open_dir_at(dir_fd, prefix);
        if (prefix_fd < 0) continue;
        if (unlinkat(prefix_fd, hour.c_str(), AT_REMOVEDIR) == 0) ++removed;
        // This opens only when the hour directory stayed; its sync then makes the shard removals
        // in it durable.
        const int hour_fd = open_dir_at(prefix_fd, hour);
        if (hour_fd >= 0) {
            fsync(hour_fd);
            ::close(hour_fd);
        }
        fsync(prefix_fd);
        ::close(prefix_fd);
    }
    return removed;
}

}  // namespace trell

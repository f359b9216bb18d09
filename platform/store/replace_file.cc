/*
 * Replaces a file in one step: the text goes to a temporary file in the same directory, is synced,
 * and is then renamed over the target. Readers thus find the old content or the new, and a failure
 * before the rename leaves the target as it was.
 */
#include "platform/store/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace trell {

bool replace_file(const std::string& path, const std::string& text, mode_t mode,
                  std::string* error) {
    const auto slash = path.rfind('/');
    // The slash is kept, so for "/x" the directory is "/" and not an empty string.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        *error = "cannot write " + path + ": not a file name";
        return false;
    }
    // ".<name>.tmp-<pid>-XXXXXX": hidden (the metrics textfile collector
    // reads *.prom only), and a crash's leftover names the process that
    // wrote it.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string suffix;
        // The - 1 leaves out the array's terminating NUL.
        for (int i = 0; i < 6; ++i) suffix += kChars[random() % (sizeof kChars - 1)];
        temp = (slash == std::string::npos ? "" : dir) + "." + base + ".tmp-" +
               std::to_string(getpid()) + "-" + suffix;
        // O_EXCL makes sure the file is new; a name already taken gets another suffix, while other
        // errors end the loop.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    // The mode asked for, whatever the umask (a unit's UMask=0027 would
    // keep a metrics textfile from node_exporter's user).
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        // close and unlink may change errno, which the message below needs.
        const int saved = errno;
        ::close(fd);
        unlink(temp.c_str());
        errno = saved;
        fd = -1;
    }
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Stopping early leaves `done` short, which counts as a failure below.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave the name on incomplete content.
    const bool written = done == text.size() && fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
        unlink(temp.c_str());
        return false;
    }
    // The new name itself survives a crash.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort, as the new file is already in place.
    if (dir_fd >= 0) {
        fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

}  // namespace trell

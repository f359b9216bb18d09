/*
 * Makes directories, creates and clears away temporary files, and reads whole files for the store.
 * A temporary name carries its writer's process id: create_temp puts it in, temp_owner takes it
 * out, and remove_orphans_of asks the kernel whether that process still exists before it unlinks
 * the entry. The form of the name is thus a contract between create_temp and temp_owner, and a
 * change to one needs the same change in the other.
 */
#include "platform/store/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace trellcollect {

namespace {

constexpr char kTempMark[] = ".tmp-";
// temp_owner demands exactly this length, so files left under another length would no longer be
// recognised.
constexpr std::size_t kRandomPart = 6;

// Six characters of A-Za-z0-9, as mkstemp would choose.
std::string random_part() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomPart];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy to be had: the clock and a counter still differ per try.
        static unsigned long counter = 0;
        unsigned long seed = static_cast<unsigned long>(clock()) ^ (++counter * 2654435761UL);
        for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
    }
    std::string out;
    // sizeof counts the closing zero byte, so the divisor is 62 and the index stays within 0 to
    // 61.
    for (const unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

}  // namespace

bool make_directories(const std::string& dir) {
    std::string partial;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        // Each prefix before a slash is made in turn, then the whole: "/a/b" makes "/a" and
        // "/a/b". The empty prefix before a leading slash is skipped.
        if (i == dir.size() || dir[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        if (i < dir.size()) partial += dir[i];
    }
    // mkdir gives EEXIST for a plain file too, so only this check tells that a directory is there.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

pid_t temp_owner(const char* name) {
    if (name[0] != '.') return 0;
    const char* mark = std::strstr(name, kTempMark);
    if (mark == nullptr) return 0;
    char* end = nullptr;
    const long pid = std::strtol(mark + sizeof kTempMark - 1, &end, 10);
    // In ".a.tmp-123-Ab12Cd" strtol stops at the dash after 123 and six characters follow it. No
    // digits, another character there or a tail of another length gives 0.
    if (end == mark + sizeof kTempMark - 1 || *end != '-' || std::strlen(end + 1) != kRandomPart)
        return 0;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

int create_temp(int dir_fd, const std::string& stem, std::string* name) {
    const std::string prefix = "." + stem + kTempMark + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = prefix + random_part();
        // O_EXCL fails on a name already taken, even by a link; that failure alone is tried again
        // with a new random part.
        const int fd = openat(dir_fd, name->c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Sets the mode exactly, whatever the umask is.
            fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void remove_orphans_of(int dir_fd, const std::function<pid_t(const char*)>& owner_of, mode_t type,
                       const std::function<void(const char*, pid_t)>& removed) {
    // Opened anew so that the listing has its own read position and closedir leaves the caller's
    // dir_fd open.
    const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* d = fdopendir(list_fd);
    if (d == nullptr) {
        ::close(list_fd);
        return;
    }
    while (const dirent* e = readdir(d)) {
        const pid_t owner = owner_of(e->d_name);
        if (owner == 0 || owner == getpid()) continue;
        // Signal 0 only tests for the process. ESRCH alone proves it gone; EPERM means it exists
        // under another user, so its entry stays.
        if (kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_mode & S_IFMT) == type && unlinkat(dir_fd, e->d_name, 0) == 0)
            removed(e->d_name, owner);
    }
    closedir(d);
}

void remove_orphans(int dir_fd, const std::string& shown) {
    remove_orphans_of(dir_fd, temp_owner, S_IFREG, [&](const char* name, pid_t owner) {
        logMessage(1000, trelllog::kHostFacility,
                   "trellcollect: removed %s/%s, left by process %ld\n", shown.c_str(), name,
                   static_cast<long>(owner));
    });
}

bool read_whole(int fd, std::string* text) {
    char buf[65536];
    // pread with an own offset starts at byte 0 wherever the descriptor stands and does not move
    // it. After an error *text keeps what was read so far.
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace trellcollect

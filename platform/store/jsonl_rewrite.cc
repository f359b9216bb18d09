#include "platform/store/jsonl_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/store/jsonl_file.h"
#include "platform/store/store_files.h"
#include "platform/store/unique_fd.h"

namespace trell {

namespace {

using trellcollect::Fd;

// Writes `text` as the new file `name`, through a temporary file renamed
// over it; `like` gives the mode and owner.  0 or an errno.
int replace_file(int dir_fd, const char* name, const std::string& text, const struct stat& like) {
    std::string temp;
    Fd out(trellcollect::create_temp(dir_fd, name, &temp));
    if (out.fd < 0) return errno;
    int err = write_all(out.fd, text);
    if (err == 0 && fchmod(out.fd, like.st_mode & 07777) != 0) err = errno;
    // Run as root on a store of the service's user: the file stays the
    // user's, or the appenders could no longer open it.
    if (err == 0 && geteuid() == 0 && fchown(out.fd, like.st_uid, like.st_gid) != 0) err = errno;
    if (err == 0 && fsync(out.fd) != 0) err = errno;
    if (err == 0 && renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) err = errno;
    if (err != 0) {
        unlinkat(dir_fd, temp.c_str(), 0);
        return err;
    }
    // The new name is durable before the lock lets an appender write to it.
    if (fsync(dir_fd) != 0) return errno;
    return 0;
}

}  // namespace

bool rewrite_jsonl(int dir_fd, const std::string& shown, const char* name,
                   const LineChooser& choose, bool dry_run, RewriteResult* result,
                   std::string* error) {
    *result = RewriteResult();
    const std::string path = shown + "/" + name;
    // The lock is the appenders' own: on the file that stands under the
    // name once it is held.
    int fd = -1;
    bool missing = false;
    const auto open = [&] {
        fd = openat(dir_fd, name,
                    (dry_run ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            missing = true;
            return false;
        }
        if (fd < 0) {
            *error = errno == ELOOP ? path + " is a symbolic link; refusing to rewrite it"
                                    : "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            *error = path + " is not a regular file";
            return false;
        }
        return true;
    };
    const NamedLock got = lock_still_named(dir_fd, name, 101, open, &fd);
    if (got == NamedLock::NotOpen && missing) {
        std::vector<bool> none;
        choose({}, &none, 0);
        return true;
    }
    if (got == NamedLock::NotOpen) return false;
    if (got == NamedLock::Replaced) {
        *error = "cannot rewrite " + path + ": it is replaced again and again";
        return false;
    }
    Fd held(fd);  // closing it releases the lock
    std::string text;
    struct stat st;
    if (!trellcollect::read_whole(fd, &text) || fstat(fd, &st) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            result->cut_short = true;
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    text.clear();
    std::vector<bool> drop(lines.size(), false);
    choose(lines, &drop, static_cast<int64_t>(st.st_ino));
    result->lines = lines.size();
    std::string kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (drop[i]) {
            ++result->dropped;
        } else {
            kept += lines[i];
            kept += '\n';
        }
    }
    if (dry_run || (result->dropped == 0 && !result->cut_short)) return true;
    if (const int err = replace_file(dir_fd, name, kept, st); err != 0) {
        *error = "cannot rewrite " + path + ": " + std::strerror(err);
        return false;
    }
    result->replaced = true;
    return true;
}

}  // namespace trell

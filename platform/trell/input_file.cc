#include "platform/trell/input_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace trell {

namespace {

// What a file that is not regular is, in a person's words.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string user_name(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// "0600, owner root": what decides who may open a file.
std::string owner_and_mode(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("owner ") + user_name(st.st_uid) + ", mode " + mode;
}

// "cannot read NAMED: REASON", the reason of `error` (an errno) with, when
// it is a refusal, the file's owner and mode and who asked.
std::string cannot_read(const std::string& named, const std::string& path, int error) {
    std::string out = "cannot read " + named + ": " + std::strerror(error);
    struct stat st {};
    if ((error == EACCES || error == EPERM) && stat(path.c_str(), &st) == 0) {
        out += " (" + owner_and_mode(st) + "; trell runs as " + user_name(geteuid()) + ")";
    }
    return out;
}

// Why `st`, the status of `path` named `named`, breaks the rules; "" when
// it keeps them.
std::string problem(const struct stat& st, const std::string& path, const std::string& named,
                    const FileRules& rules) {
    if (!S_ISREG(st.st_mode)) return named + " is " + kind_of(st.st_mode) + ", not a regular file";
    if (rules.secret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return path + " is readable by " + readers_of(st.st_mode) + "; chmod 600 " + path;
    }
    if (rules.guarded) {
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return named + " is writable by others; chmod go-w " + path;
        }
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            const std::string me = user_name(geteuid());
            return named + " belongs to " + user_name(st.st_uid) +
                   (geteuid() == 0 ? ", not to root" : ", neither to " + me + " nor to root") +
                   "; chown " + me + " " + path;
        }
    }
    if (static_cast<unsigned long long>(st.st_size) > rules.limit) {
        return named + " is larger than " + size_text(rules.limit);
    }
    return "";
}

}  // namespace

std::string readers_of(mode_t mode) {
    const bool group = (mode & S_IRGRP) != 0, others = (mode & S_IROTH) != 0;
    if (group && others) return "its group and others";
    return group ? "its group" : "others";
}

std::string size_text(std::size_t octets) {
    if (octets >= (1u << 20) && octets % (1u << 20) == 0) {
        return std::to_string(octets >> 20) + " MiB";
    }
    if (octets >= (1u << 10) && octets % (1u << 10) == 0) {
        return std::to_string(octets >> 10) + " KiB";
    }
    return std::to_string(octets) + " octets";
}

bool read_input_file(const std::string& path, const std::string& noun, const FileRules& rules,
                     std::string* text, std::string* why) {
    const std::string named = noun.empty() ? path : noun + " " + path;
    // The type first, without opening: opening a FIFO waits for a writer,
    // and opening a device may do something.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = cannot_read(named, path, errno);
        return false;
    }
    *why = problem(st, path, named, rules);
    if (!why->empty()) return false;
    // Replaced by a FIFO meanwhile, the open does not wait and the check
    // of what was opened refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = cannot_read(named, path, errno);
        return false;
    }
    if (fstat(fd, &st) != 0) {
        *why = cannot_read(named, path, errno);
        close(fd);
        return false;
    }
    *why = problem(st, path, named, rules);
    if (!why->empty()) {
        close(fd);
        return false;
    }
    // At most one octet over the limit: a file that grew meanwhile is
    // refused, not read without end.
    std::string out;
    std::vector<char> buffer(64 * 1024);
    int failed = 0;
    while (out.size() <= rules.limit) {
        const std::size_t want = std::min(buffer.size(), rules.limit + 1 - out.size());
        const ssize_t n = read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = errno;
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    if (failed != 0) {
        *why = cannot_read(named, path, failed);
        return false;
    }
    if (out.size() > rules.limit) {
        *why = named + " is larger than " + size_text(rules.limit);
        return false;
    }
    why->clear();
    *text = std::move(out);
    return true;
}

bool read_community_file(const std::string& path, std::string* community, std::string* why) {
    FileRules rules;
    rules.limit = kCommunityFileLimit;
    rules.secret = true;
    std::string text;
    if (!read_input_file(path, "community file", rules, &text, why)) return false;
    if (text.empty()) {
        *why = "cannot read community file " + path + ": it is empty";
        return false;
    }
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *community = std::move(line);
    return true;
}

}  // namespace trell

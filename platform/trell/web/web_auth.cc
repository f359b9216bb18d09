// Checking passwords with libcrypt.
#include "platform/trell/web/web_auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace trell {

namespace {

// Equal without telling, by its time, where two texts first differ.
bool same(const std::string& a, const std::string& b) {
    // The loop indexes both texts by the length of a, so unequal lengths must leave here.
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    // Gathers the differing bits of every position instead of stopping at the first; d stays 0
    // only when all bytes agree.
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

}  // namespace

// Earlier users are dropped before anything can fail, so after a refused load no user is listed.
bool WebUsers::load(const std::string& path, std::string* error) {
    _hashes.clear();
    _stand_in.clear();
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // from blocking the open. The checks below use the descriptor, so they apply to the very file
    // that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot read auth file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "auth file " + path + " is not a regular file";
        return false;
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 gives
    // 0.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        *error = "auth file " + path + " may be read by others: chmod 600 it";
        return false;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before the append, so a file is refused once more data arrives after
        // 1 MiB has been exceeded.
        if (n < 0 || text.size() > (1u << 20)) {
            ::close(fd);
            *error = "cannot read auth file " + path;
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t start = 0, number = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t colon = line.find(':');
        const std::string user = colon == std::string::npos ? "" : line.substr(0, colon);
        const std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        // A line without a colon arrives here with an empty user and is refused too. Requiring the
        // leading '$' matches check(), which accepts only results that start with it.
        if (user.empty() || hash.size() < 3 || hash[0] != '$' ||
            crypt_checksalt(hash.c_str()) == CRYPT_SALT_INVALID) {
            *error = "auth file " + path + " line " + std::to_string(number) +
                     ": not user:hash with a crypt(3) hash ($2b$, $y$, $6$)";
            _hashes.clear();
            return false;
        }
        // For a user listed twice the later hash counts.
        _hashes[user] = hash;
        if (_stand_in.empty()) _stand_in = hash;
    }
    if (_hashes.empty()) {
        *error = "auth file " + path + " names no user";
        return false;
    }
    return true;
}

bool WebUsers::check(const std::string& user, const std::string& password) const {
    const auto it = _hashes.find(user);
    const std::string& hash = it == _hashes.end() ? _stand_in : it->second;
    // Each call has its own crypt_r work area, on the heap because the structure is large, so
    // concurrent checks share nothing they write.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // crypt_r may report failure by null or by a string starting with '*', so neither may reach
    // the comparison as a match.
    const bool matches = out != nullptr && out[0] == '$' && same(out, hash);
    return it != _hashes.end() && matches;
}

}  // namespace trell

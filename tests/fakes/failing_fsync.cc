/*
 * Defines fsync in the program so that its calls come here, and looks up the C library's once with
 * RTLD_NEXT. Atomics let tests arm it while other threads flush.
 */
#include "tests/fakes/failing_fsync.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_failed{0};

}  // namespace

namespace fakes {

void fail_directory_fsync(bool on) {
    g_armed.store(on);
}

int directory_fsyncs_failed() {
    return g_failed.load();
}

}  // namespace fakes

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    // A descriptor that fstat cannot examine goes to the real fsync, which reports its own error.
    if (g_armed.load() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++g_failed;
        errno = EIO;
        return -1;
    }
    return real(fd);
}

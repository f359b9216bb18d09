// A file descriptor closed when its owner goes.
#ifndef TRELL_STORE_UNIQUE_FD_H
#define TRELL_STORE_UNIQUE_FD_H

#include <unistd.h>

namespace trellcollect {

// Owns `fd` (or nothing when it is negative) and closes it on destruction.
// Neither copied nor moved: one scope holds one descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace trellcollect

#endif

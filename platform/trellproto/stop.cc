// Stop: a flag, and a pipe whose read end becomes readable for good, so a
// request waiting in select() wakes at once.
#include "platform/trellproto/stop.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/trellproto/trellproto.h"

namespace {

std::atomic<bool> g_stop{false};
int g_stop_pipe[2] = {-1, -1};

void wake() {
    const char byte = 1;
    ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

namespace trellproto {

int stop_wake_fd() {
    return g_stop_pipe[0];
}

void prepare_stop() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe(g_stop_pipe) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
        // A forked child gets a pipe of its own: a stop in one process must
        // not wake the requests of the other.
        pthread_atfork(nullptr, nullptr, [] {
            if (g_stop_pipe[0] < 0) return;
            ::close(g_stop_pipe[0]);
            ::close(g_stop_pipe[1]);
            if (pipe(g_stop_pipe) != 0) {
                g_stop_pipe[0] = g_stop_pipe[1] = -1;
            } else if (g_stop.load()) {
                wake();
            }
        });
    });
}

void request_stop() {
    g_stop.store(true);
    if (g_stop_pipe[1] >= 0) wake();
}

bool stop_requested() {
    return g_stop.load();
}

}  // namespace trellproto

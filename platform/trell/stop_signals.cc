/*
 * Records the last stop signal in lock-free atomics that the commands poll. In collection mode the
 * handler also stops the SNMP requests and refuses further commits. The mode is stored before the
 * handlers are installed, so a signal handled by them finds it set.
 */
#include "platform/trell/stop_signals.h"

#include <signal.h>

#include "platform/store/trellcollect.h"
#include "platform/trellproto/trellproto.h"

namespace trell {

namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_stopped{false};
std::atomic<bool> g_collection{false};  // the mode: what the handler does besides recording

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the stop handler touches only lock-free atomics");

extern "C" void on_stop_signal(int signal) {
    // The number is stored before the flag, so a thread that sees stop_requested() true also gets
    // a nonzero stop_signal().
    g_signal.store(signal);
    g_stopped.store(true);
    if (g_collection.load()) {
        trellproto::request_stop();
        trellcollect::refuse_commits();
    }
}

}  // namespace

void install_stop_signals(StopMode mode) {
    const bool collection = mode == StopMode::kCollection;
    if (collection) trellproto::prepare_stop();
    g_collection.store(collection);
    // SA_RESTART is set in neither mode, so a blocking call interrupted by the signal can return
    // with EINTR.
    const int flags = collection ? SA_RESETHAND : 0;
    install_signal_handler(SIGINT, on_stop_signal, flags);
    install_signal_handler(SIGTERM, on_stop_signal, flags);
}

int stop_signal() {
    return g_signal.load();
}

const std::atomic<bool>& stop_requested() {
    return g_stopped;
}

void install_signal_handler(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace trell

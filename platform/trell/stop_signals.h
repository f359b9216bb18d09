// SIGINT and SIGTERM, in one place for the commands that run until they are
// stopped (collect, listen and consume), and the one way trell installs a handler.
#ifndef TRELL_STOP_SIGNALS_H
#define TRELL_STOP_SIGNALS_H

#include <atomic>

namespace trell {

// What a stop signal does besides being recorded.
enum class StopMode {
    // A collection: every SNMP request in flight ends at once, every later
    // commit is refused, and a second signal ends the process at once (the
    // handler resets itself as it runs).
    kCollection,
    // A listener: only recorded.  The listener sees stop_requested(),
    // handles what its sockets hold and stops; a second signal is recorded
    // again.
    kListener,
};

// Installs the handlers of SIGINT and SIGTERM for `mode`; for a collection,
// the SNMP library is made ready to wake its requests first.
void install_stop_signals(StopMode mode);

// The stop signal received (SIGINT or SIGTERM), or 0.
int stop_signal();

// True once a stop signal is received, for a loop that watches a flag.
const std::atomic<bool>& stop_requested();

// Installs `handler` for `signal` with an empty mask and sigaction's
// `flags` (SA_RESTART, SA_RESETHAND).
void install_signal_handler(int signal, void (*handler)(int), int flags);

}  // namespace trell

#endif

// The host's log service as the module uses it.
#ifndef VORLAN_HOST_LOG_H
#define VORLAN_HOST_LOG_H

// Writes one log record: `level` (1000 trace, 2000 lifecycle error, 3000
// walk failures), `facility` (the module always passes 2) and a printf-style
// message.  The message is taken as it is; a trailing line end is kept.
// Never fails towards the caller; safe to call from any thread.
void logMessage(unsigned level, unsigned facility, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif

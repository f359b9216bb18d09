#include "platform/trell/core_dumps.h"

#include <sys/resource.h>

namespace trell {

namespace {

rlimit g_started{0, 0};
bool g_held = false;  // g_started holds the limits trell was started with

}  // namespace

void hold_core_dumps() {
    if (getrlimit(RLIMIT_CORE, &g_started) != 0) return;
    g_held = true;
    // The soft limit alone, for now: --allow-core-dumps may still want the
    // old one back, and only a privileged process raises a hard limit.
    const rlimit none{0, g_started.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
}

void settle_core_dumps(bool allowed) {
    // Only the limit counts: the process stays dumpable, so that tools of
    // the same user still read /proc/PID (and a debugger attaches); with a
    // limit of 0 the kernel writes no core file, and systemd-coredump,
    // behind a core_pattern pipe, honours it and stores nothing either.
    const rlimit none{0, 0};
    if (!allowed) {
        setrlimit(RLIMIT_CORE, &none);
    } else if (g_held) {
        setrlimit(RLIMIT_CORE, &g_started);
    }
}

}  // namespace trell

// The SNMP stack's one-time set-up, shared by the sessions and the trap
// decoder (which needs no session).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <atomic>
#include <mutex>

#include "platform/trellproto/trellproto.h"

namespace {

std::once_flag g_init_once;
std::atomic<void (*)()> g_log_setup{nullptr};

}  // namespace

namespace trellproto {

void set_library_log_setup(void (*setup)()) {
    g_log_setup = setup;
}

namespace {
thread_local bool t_library_log_quiet = false;
}

void quiet_library_log(bool quiet) {
    t_library_log_quiet = quiet;
}

bool library_log_quiet() {
    return t_library_log_quiet;
}

void initialise() {
    std::call_once(g_init_once, [] {
        // Nothing from the user's files or the environment may change what a
        // session does, and no state file is written.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        // init_snmp() is never called: it would read MIB files and
        // configuration.  The stack's own set-up (request ids, transports)
        // runs on the first session initialisation, which is not safe on
        // two threads at once: it happens here, once.
        if (auto* setup = g_log_setup.load()) {
            setup();  // the library's messages into our log
        } else {
            snmp_disable_log();
        }
        netsnmp_session first;
        snmp_sess_init(&first);
    });
}

}  // namespace trellproto

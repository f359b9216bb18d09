// The SNMP library's own messages go to our log, never straight to standard
// error: a callback log handler forwards each to logMessage with the host's
// facility, summed per second so that a flood of one complaint stays small.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>

#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"

namespace {

trelllog::RepeatLog& errors() {
    static trelllog::RepeatLog* log =
        new trelllog::RepeatLog(trellproto::kLibraryErrorLevel, trelllog::kHostFacility);
    return *log;
}

trelllog::RepeatLog& notes() {
    static trelllog::RepeatLog* log =
        new trelllog::RepeatLog(trellproto::kLibraryNoteLevel, trelllog::kHostFacility);
    return *log;
}

int forward(int, int, void* server_argument, void*) {
    if (trellproto::library_log_quiet()) return SNMPERR_SUCCESS;
    const auto* m = static_cast<const snmp_log_message*>(server_argument);
    if (m == nullptr || m->msg == nullptr) return SNMPERR_SUCCESS;
    std::string text = m->msg;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return SNMPERR_SUCCESS;
    // Every line is one kind: a repeated complaint is summed, distinct ones
    // are written apart.
    (m->priority <= LOG_ERR ? errors() : notes()).note(text, "SNMP library: " + text);
    return SNMPERR_SUCCESS;
}

}  // namespace

namespace trellproto {

void bridge_library_log() {
    // With no handler enabled the library writes to standard error itself,
    // so the callback handler replaces every other one.
    snmp_disable_log();
    netsnmp_log_handler* handler =
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    if (handler != nullptr) netsnmp_enable_this_loghandler(handler);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, forward, nullptr);
}

void flush_library_log() {
    errors().flush(true);
    notes().flush(true);
}

}  // namespace trellproto

namespace {

// The session library sets the SNMP stack up with this bridge in place.
const bool g_bridge_registered =
    (trellproto::set_library_log_setup(&trellproto::bridge_library_log), true);

}  // namespace

/*
 * Provides the steps that discovery and collection share: opening a session, probing the agent and
 * printing into a document. A run opens first, then probes, and walks tables only after the probe
 * was answered. The block texts belong to the object, not the session, so each successful open
 * starts them afresh.
 */
#include "array/qor_int.h"

#include <cstdarg>

#include "common/secret_mask.h"
#include "host/collect_file.h"
#include "host/log.h"
#include "host/snmp_session.h"

QORInt::QORInt(std::string agent, std::string community, int budget_ms, int attempts) {
    logMessage(1000, 2, "> QORInt::QORInt - Constructor\n");
    _agent = std::move(agent);
    _community = std::move(community);
    _budgetMs = budget_ms;
    _attempts = attempts;
    _state = 1;
    logMessage(1000, 2, "> QORInt::QORInt - _agent: %s\n", _agent.c_str());
    logMessage(1000, 2, "> QORInt::QORInt - _community: %s\n",
               vorlan::mask_secret(_community).c_str());
    logMessage(1000, 2, "> QORInt::QORInt - _state: %d\n", _state);
}

SNMPInt* QORInt::_open_session() {
    auto* session = new SNMPInt();
    // A failed open frees the session here, so callers test only for null; on success they close
    // and delete it.
    if (!session->open(_agent.c_str(), _community.c_str(), _attempts, _budgetMs)) {
        delete session;
        return nullptr;
    }
    _failedBlocks.clear();
    _incompleteBlocks.clear();
    return session;
}

bool QORInt::_test_snmp_connection(SNMPInt* session) {
    if (!session->init_vbnds(1)) return false;
    session->add_oid(0, ".1.3.6.1.4.1.232.16.1.3.0");
    if (!session->get_oids()) {
        logMessage(1000, 2,
                   "> QORInt::_test_snmp_connection connection NOT-OK or SNMP Driver not "
                   "installed \n");
        // Both exits after init_vbnds release the binding, because the session goes on to the
        // table walks.
        session->free_vbnds();
        return false;
    }
    int32_t status = 0;
    session->val_oid(0, &status, 4);
    static const char* const kWords[] = {"Other", "OK", "Degraded", "Failed"};
    std::string text = "Status: ";
    // Status 2 picks kWords[1], "OK"; a status outside 1 to 4 adds no word, yet the probe still
    // succeeds.
    if (status >= 1 && status <= 4) text += kWords[status - 1];
    logMessage(1000, 2, "> QORInt::_test_snmp_connection connection OK - Agent %s ", text.c_str());
    session->free_vbnds();
    return true;
}

void QORInt::_print(CollectFile* doc, const char* format, ...) {
    if (doc == nullptr) return;
    va_list args;
    va_start(args, format);
    doc->vprintCollect(format, args);
    va_end(args);
}

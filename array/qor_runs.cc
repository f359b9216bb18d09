// The two runs of an array session: discovery and one controller.
#include <string>

#include "array/qor_int.h"
#include "common/secret_mask.h"
#include "common/xml_text.h"
#include "host/log.h"
#include "host/snmp_session.h"

namespace {

const char* model_text(int model) {
    switch (model) {
        case 3:
            return "qor40";
        case 9:
            return "qor72i";
        default:
            return "";
    }
}

}  // namespace

std::vector<ControllerEntry> QORInt::get_controllers(CollectFile* doc) {
    logMessage(1000, 2, "> QORInt::get_controllers (entry point): \n");
    SNMPInt* session = _open_session();
    if (session == nullptr) return {};
    std::vector<ControllerEntry> controllers;
    if (_test_snmp_connection(session)) controllers = _qor_controller_walker(doc, session);
    // The discovery document is never committed; the line tells the host
    // that the list may be missing controllers.
    if (!_incompleteBlocks.empty()) {
        _print(doc, "<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", _incompleteBlocks.c_str());
    }
    session->close();
    delete session;
    return controllers;
}

bool QORInt::configuration(CollectFile* doc, int model, std::string boxIndex) {
    logMessage(1000, 2, "> QORInt::configuration (entry point): \n");
    SNMPInt* session = _open_session();
    if (session == nullptr) return false;
    if (!_test_snmp_connection(session)) {
        session->close();
        delete session;
        return false;
    }
    if (session->connected()) {
        // The address comes from outside and the community is a secret: the
        // header carries the one escaped and the other masked.
        std::string agent = _agent;
        escape_xml(agent);
        _print(doc, "<QOR_ARRAY host_ipaddress=\"%s\" community=\"%s\" >\n", agent.c_str(),
               vorlan::mask_secret(_community).c_str());
    }
    _print(doc, "\t<QOR_CNTLR_MODEL controller_model=\"%s\" />\n", model_text(model));
    _qor_table_walker(doc, session, std::move(boxIndex));
    if (!_failedBlocks.empty()) {
        _print(doc, "<QOR_FAILED_BLOCKS blocks=\"%s\" />\n", _failedBlocks.c_str());
    }
    if (!_incompleteBlocks.empty()) {
        _print(doc, "<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", _incompleteBlocks.c_str());
    }
    if (session->connected()) _print(doc, "</QOR_ARRAY>\n");
    session->close();
    delete session;
    return true;
}

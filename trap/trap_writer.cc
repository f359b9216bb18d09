// One received trap into one trap document.
#include "trap/trap_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/identity.h"
#include "common/secret_mask.h"
#include "common/xml_text.h"
#include "host/collect_file.h"
#include "host/log.h"
#include "host/snmp_session.h"
#include "trap/oid_text.h"
#include "trap/trap_dictionary.h"

namespace {

// Turns one received trap into a stored document for each dictionary entry whose identifier text
// matches it. snmp_trap first renders the address and the community into zero-filled stack
// buffers, then gets the trap's identifier as text and compares it with trapList. Each match goes
// to write_trap_document, which opens a CollectFile, writes the header fields and description,
// hands the bindings one by one to write_parameter and reports whether closing stored the
// document. A trap that matches no entry produces no document and still counts as success.
constexpr std::size_t kTextBuffer = 32;  // 31 characters and the terminator

// The dotted address of AgentIP, else of SourceIP, else "unknown".
void make_address_text(const TrapRecord& record, char (&out)[kTextBuffer]) {
    const AsnOctetString* ip = nullptr;
    // Only a length of exactly 4 is accepted, because the format below reads four octets; an empty
    // or 16-octet AgentIP falls through to SourceIP.
    if (record.AgentIP.length == 4) {
        ip = &record.AgentIP;
    } else if (record.SourceIP.length == 4) {
        ip = &record.SourceIP;
    }
    if (ip == nullptr) {
        std::snprintf(out, sizeof out, "unknown");
        return;
    }
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip->stream[0], ip->stream[1], ip->stream[2],
                  ip->stream[3]);
}

// The community octets up to the first zero octet, at most 31 of them;
// "unknown" when there are none.
void make_community_text(const TrapRecord& record, char (&out)[kTextBuffer]) {
    if (record.community.length == 0) {
        // write_trap_document tests the record's length again, so this placeholder appears
        // unmasked while a real community spelled "unknown" is still masked.
        std::snprintf(out, sizeof out, "unknown");
        return;
    }
    std::size_t n = 0;
    // The length test must come before the read of stream[n]. No terminator is written here: the
    // caller's buffer must arrive zero-filled, and stopping at 31 leaves its last byte zero.
    while (n < record.community.length && n < kTextBuffer - 1 && record.community.stream[n] != 0) {
        out[n] = static_cast<char>(record.community.stream[n]);
        ++n;
    }
}

// One TRAP_PARAMETER line for binding `binding`, under `name` or, without a
// name, in the unknown form.
void write_parameter(CollectFile& doc, const SnmpVarBind& binding, const char* name) {
    char* value_text = asnValueToStr(&binding.value);
    // A null text becomes an empty attribute value. The copy is escaped because a quote or '<' in
    // a received value would break the markup.
    std::string escaped = value_text != nullptr ? value_text : "";
    escape_xml(escaped);
    const char* type_text = asnTypeToStr(&binding.value);
    // The name itself becomes the attribute's name, unescaped, which relies on the dictionary's
    // rule about its texts.
    if (name != nullptr) {
        doc.printCollect("\t\t<TRAP_PARAMETER type=\"%s\" %s=\"%s\" />\n", type_text, name,
                         escaped.c_str());
    } else {
        doc.printCollect("\t\t<TRAP_PARAMETER type=\"%s\" unknown=\"%s\" />\n", type_text,
                         escaped.c_str());
    }
    std::free(value_text);
}

// True when the document was stored.
bool write_trap_document(const TrapRecord& record, const TrapDefinition& entry, const char* address,
                         const char* community, const char* trap_oid) {
    auto* doc = new CollectFile("cisco", vorlan::kVersionText, true, nullptr, address, nullptr, 0);
    logMessage(1000, 2, "QORGlobal::snmp_trap - trapList %s\n", entry.trapOid);

    // The community is a secret: the document shows only as many asterisks.
    std::string shown_community =
        record.community.length == 0 ? std::string(community) : vorlan::mask_secret(community);
    escape_xml(shown_community);
    doc->printCollect("<QOR_SW ipaddress=\"%s\" community=\"%s\" wwn=\"%s\" >\n", address,
                      shown_community.c_str(), "unknown");
    doc->printCollect(
        "\t<QOR_SW_TRAP  trapOid=\"%s\" genericTrap=\"%d\" specificTrap=\"%d\" timeStamp=\"%u\" "
        "trapLen=\"%d\" trapName=\"%s\" trapExpectedParameters=\"%d\" mib=\"%s\" >\n",
        trap_oid, record.genericTrap, record.specificTrap, record.timeStamp,
        static_cast<int>(record.trap.len), entry.trapName,
        static_cast<int>(entry.expectedParameters), entry.mib);
    doc->printCollect("\t\t<QOR_TRAP_DESCRIPTION>\n%s\n\t\t</QOR_TRAP_DESCRIPTION>\n",
                      entry.description);

    // Named bindings first, then any further ones in the unknown form.
    for (uint32_t i = 0; i < record.trap.len; ++i) {
        // An entry without names has expectedParameters 0, so its null array is not indexed. With
        // 3 names and 5 bindings, bindings 0 to 2 are named and 3 and 4 go out as unknown; with 2
        // bindings the third name is unused.
        const char* name = i < entry.expectedParameters ? entry.parameters[i] : nullptr;
        write_parameter(*doc, record.trap.list[i], name);
    }

    // This trap gets one extra line holding the last number of the first binding's name: ids 1, 3,
    // 6, 7 give ifIndex 7. The idLength test keeps idLength - 1 from wrapping below zero.
    if (std::strcmp(entry.trapName, "connUnitStatusChange") == 0 && record.trap.len > 0 &&
        record.trap.list[0].name.idLength > 0) {
        const AsnObjectIdentifier& name = record.trap.list[0].name;
        doc->printCollect("\t\t<TRAP_PARAMETER type=\"special\" ifIndex=\"%d\" />\n",
                          static_cast<int>(name.ids[name.idLength - 1]));
    }
    doc->printCollect("\t</QOR_SW_TRAP>\n");
    doc->printCollect("</QOR_SW>\n");
    // The result has to be taken before the delete, as it becomes the return value.
    const bool stored = doc->closeCollect();
    delete doc;
    return stored;
}

}  // namespace

bool writeTrap(const TrapRecord* record) {
    if (record == nullptr) return false;
    logMessage(1000, 2, "> QORGlobal::snmp_trap - Call - pdu is %" PRIxPTR "\n",
               reinterpret_cast<uintptr_t>(record));
    logMessage(1000, 2, "> QORGlobal::snmp_trap - specificTrap is %d\n", record->specificTrap);
    logMessage(1000, 2, "> QORGlobal::snmp_trap - snmp->trap.len = %d\n",
               static_cast<int>(record->trap.len));
    logMessage(1000, 2, "> QORGlobal::snmp_trap - AgentIP.length is %d\n",
               static_cast<int>(record->AgentIP.length));

    char address[kTextBuffer] = {};
    make_address_text(*record, address);
    logMessage(1000, 2, "> QORGlobal::snmp_trap - ip is %s\n", address);
    logMessage(1000, 2, "> QORGlobal::snmp_trap - community.length is %d\n",
               static_cast<int>(record->community.length));

    char community[kTextBuffer] = {};
    make_community_text(*record, community);
    logMessage(1000, 2, "> QORGlobal::snmp_trap - community is %s\n",
               vorlan::mask_secret(community).c_str());

    char* trap_oid = oid_to_str(record);
    if (trap_oid == nullptr) {
        logMessage(1000, 2, " QORGlobal::snmp_trap - SnmpMgrOidToStr() failed\n");
        return false;
    }
    logMessage(1000, 2, "QORGlobal::snmp_trap - trapOid is %s\n", trap_oid);

    // A known trap whose document could not be stored was lost: the host
    // must hear of it (and, for an inform, not acknowledge it).
    bool stored = true;
    for (std::size_t i = findTrap(trap_oid, 0); i < trapListLength; i = findTrap(trap_oid, i + 1)) {
        stored = write_trap_document(*record, trapList[i], address, community, trap_oid) && stored;
    }
    std::free(trap_oid);
    return stored;
}

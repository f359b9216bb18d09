// Decoding trap datagrams with the SNMP stack's parser and filling the
// record by the host's rules (see README, "Trap records").
#include "platform/trellproto/notification.h"

#include <arpa/inet.h>
#include <netinet/in.h>

// The SNMP stack wants its configuration header first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>
// clang-format on

#include <cstring>
#include <mutex>

#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/varbind.h"

namespace trellproto {

namespace {

// Turns one received SNMP notification into a TrapRecord whose pointers lead into the DecodedTrap
// that holds it. Datagrams enter through decode(), which parses them under a process-wide mutex,
// while PDUs already decoded by the SNMP stack enter through take_notification(). Both then go
// through fill(), which checks the PDU type, reads the v1 or v2-style header, converts the
// bindings and points the record at the finished storage last. Each entry clears the previous trap
// first, so a record's contents last only until the next call.
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kSnmpTrapAddress[] = {1, 3, 6, 1, 6, 3, 18, 1, 3, 0};
const oid kStandardTraps[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};  // .(generic + 1)

// The whole name must match, length included, as netsnmp_oid_equals returns 0 for equal names. A
// null `v` gives false, so callers can pass the end of a binding list and read v's fields after a
// match.
bool is(const netsnmp_variable_list* v, const oid* name, std::size_t length) {
    return v != nullptr && netsnmp_oid_equals(v->name, v->name_length, name, length) == 0;
}

// The length of a v1 Trap-PDU's agent-addr as sent, read from the PDU at
// `pdu` (`length` octets, already parsed whole): the parser copies what
// there is into a 4-octet field and does not tell how much that was.
std::size_t agent_addr_length(u_char* pdu, std::size_t length) {
    u_char type = 0;
    std::size_t rest = length;
    u_char* body = asn_parse_header(pdu, &rest, &type);  // the Trap-PDU
    if (body == nullptr) return 0;
    // asn_parse_header takes the octets available in its length argument and leaves the content's
    // length there. With a 10-octet enterprise field (2 of header, 8 of content), `value` is body
    // + 2, `after` is body + 10 and `left` starts at rest - 10. The last call then replaces `left`
    // with the agent-addr's own length. A header that does not parse gives 0, which
    // take_v1_header() treats as no address.
    std::size_t enterprise = rest;
    u_char* value = asn_parse_header(body, &enterprise, &type);
    if (value == nullptr) return 0;
    u_char* after = value + enterprise;
    std::size_t left = rest - static_cast<std::size_t>(after - body);
    if (asn_parse_header(after, &left, &type) == nullptr) return 0;
    return left;
}

// False, with the reason in `why`, unless `pdu` is a notification: a v1
// Trap-PDU, or a later version's trap or inform.
bool is_notification(const snmp_pdu* pdu, std::string* why) {
    // The message's version and its PDU tag are separate fields, so they can disagree: a v2c
    // message carrying a v1 Trap-PDU is refused here, before a header is read by the wrong rules.
    if (pdu->version == SNMP_VERSION_1 && pdu->command != SNMP_MSG_TRAP) {
        *why = "not a trap";
        return false;
    }
    if (pdu->version != SNMP_VERSION_1 && pdu->command != SNMP_MSG_TRAP2 &&
        pdu->command != SNMP_MSG_INFORM) {
        *why = "not a trap or inform";
        return false;
    }
    return true;
}

}  // namespace

std::mutex& parser_mutex() {
    // Allocated once and never deleted, so threads still parsing while the process exits do not
    // lock a destroyed mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string enterprise_text(const TrapRecord& record) {
    std::string out;
    for (uint32_t i = 0; i < record.enterprise.idLength; ++i) {
        out += "." + std::to_string(record.enterprise.ids[i]);
    }
    return out;
}

std::string address_text(const sockaddr_storage& address) {
    // "unknown" stays in the buffer for a family that is neither IPv4 nor IPv6.
    char buf[INET6_ADDRSTRLEN] = "unknown";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, buf,
                  sizeof buf);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, buf,
                  sizeof buf);
    }
    return buf;
}

DecodedTrap::DecodedTrap() {
    // Until a trap is decoded, record() shows null pointers and zero lengths.
    std::memset(&_record, 0, sizeof _record);
}

DecodedTrap::~DecodedTrap() {
    clear();
}

void DecodedTrap::clear() {
    // The vector does not release what its bindings hold, so each is released before the vector is
    // emptied. The record is zeroed after that, so that it keeps no pointer to them.
    for (auto& b : _bindings) trellproto::release_binding(b);
    _bindings.clear();
    std::memset(&_record, 0, sizeof _record);
    _version = 0;
    _inform = false;
    _response.clear();
}

bool DecodedTrap::decode(const std::vector<unsigned char>& data, const sockaddr_storage& source,
                         std::string* why) {
    clear();
    trellproto::initialise();
    std::vector<unsigned char> packet = data;  // the parser wants writable octets
    u_char community[256];
    // Holds the buffer's capacity going in and the community's actual length coming out.
    size_t community_length = sizeof community;
    size_t remaining = packet.size();
    long version = -1;
    // The parser writes process-wide error buffers when it rejects a
    // message; decoding is cheap next to writing a document, so it runs
    // under one mutex.
    std::unique_lock<std::mutex> parsing(trellproto::parser_mutex());
    u_char* pdu_start =
        snmp_comstr_parse(packet.data(), &remaining, community, &community_length, &version);
    if (pdu_start == nullptr) {
        *why = "not an SNMP v1 or v2c message";
        return false;
    }
    // SNMPv3 messages are refused on this path; they arrive through take_notification().
    if (version != SNMP_VERSION_1 && version != SNMP_VERSION_2c) {
        *why = "SNMP version " + std::to_string(version) + " is not accepted";
        return false;
    }
    netsnmp_pdu* pdu = snmp_pdu_create(0);
    pdu->version = version;
    // The parser changes the length it is given, so it gets a copy; `remaining` must still hold
    // the PDU's full length for agent_addr_length().
    size_t pdu_length = remaining;
    const int parsed = snmp_pdu_parse(pdu, pdu_start, &pdu_length);
    const std::size_t agent_length =
        parsed == 0 && version == SNMP_VERSION_1 && pdu->command == SNMP_MSG_TRAP
            ? agent_addr_length(pdu_start, remaining)
            : 0;
    // Held until here because agent_addr_length() also calls the library's parser. fill() works on
    // this call's own PDU.
    parsing.unlock();
    bool ok = false;
    if (parsed != 0) {
        *why = "malformed PDU";
    } else {
        ok = fill(pdu, agent_length, source,
                  std::string(reinterpret_cast<const char*>(community), community_length), why);
    }
    // Reached whether parsing and fill() succeeded or not, so the PDU is freed exactly once on
    // each path.
    snmp_free_pdu(pdu);
    if (!ok) return false;
    if (_inform) {
        // The acknowledgement is the inform itself as a Response: same
        // request-id and bindings, error-status and error-index 0.
        _response = data;
        // `packet` is a copy of `data`, so the PDU's offset is the same in both. Only the
        // one-octet PDU tag changes, which leaves all encoded lengths valid.
        _response[static_cast<std::size_t>(pdu_start - packet.data())] = SNMP_MSG_RESPONSE;
    }
    return true;
}

bool DecodedTrap::take_notification(snmp_pdu* pdu, const sockaddr_storage& source,
                                    const std::string& security_name, std::string* why) {
    // This also empties _response, so set_response() has to come after this call. The PDU stays
    // the caller's to free.
    clear();
    return fill(pdu, 0, source, security_name, why);
}

void DecodedTrap::set_response(std::vector<unsigned char> response) {
    _response = std::move(response);
}

bool DecodedTrap::fill(snmp_pdu* pdu, std::size_t agent_length, const sockaddr_storage& source,
                       const std::string& community, std::string* why) {
    const long version = pdu->version;
    netsnmp_variable_list* first = pdu->variables;
    bool ok = is_notification(pdu, why);
    if (ok && version != SNMP_VERSION_1) {
        ok = take_v2_header(pdu, &first, why);
    } else if (ok) {
        take_v1_header(pdu, agent_length);
    }
    // A failure after some bindings were converted must not leave half a trap behind: clear()
    // releases them and zeroes the record.
    if (!ok || !take_bindings(first, why)) {
        clear();
        return false;
    }
    point_record(source, community, version);
    return true;
}

bool DecodedTrap::take_v2_header(snmp_pdu* pdu, netsnmp_variable_list** first, std::string* why) {
    // sysUpTime.0 and snmpTrapOID.0 lead every v2c notification.
    netsnmp_variable_list* second = *first != nullptr ? (*first)->next_variable : nullptr;
    // The order of the tests matters: each name match proves its binding is not null before its
    // type is read.
    if (!is(*first, kSysUpTime, OID_LENGTH(kSysUpTime)) ||
        !is(second, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid)) || second->type != ASN_OBJECT_ID ||
        (*first)->type != ASN_TIMETICKS) {
        *why = "no sysUpTime.0 and snmpTrapOID.0";
        return false;
    }
    _record.timeStamp = static_cast<AsnTimeticks>(*(*first)->val.integer);
    // val_len counts octets, not sub-identifiers: with 8-octet oids, 80 octets make n = 10.
    const std::size_t n = second->val_len / sizeof(oid);
    _enterprise.assign(second->val.objid, second->val.objid + n);
    // RFC 3584 3.2: the six standard traps map to generic 0 to 5.
    const bool standard = n == OID_LENGTH(kStandardTraps) + 1 &&
                          netsnmp_oid_equals(second->val.objid, n - 1, kStandardTraps,
                                             OID_LENGTH(kStandardTraps)) == 0 &&
                          second->val.objid[n - 1] >= 1 && second->val.objid[n - 1] <= 6;
    // Trap 1.3.6.1.6.3.1.1.5.3 has n = 10 and last number 3, giving generic 2 and specific 0.
    // Ending in 7 instead, it is not standard and gives generic 6 and specific 7.
    _record.genericTrap = standard ? static_cast<AsnInteger32>(second->val.objid[n - 1] - 1) : 6;
    _record.specificTrap =
        standard || n == 0 ? 0 : static_cast<AsnInteger32>(second->val.objid[n - 1]);
    _agent.clear();
    for (auto* v = second->next_variable; v != nullptr; v = v->next_variable) {
        if (is(v, kSnmpTrapAddress, OID_LENGTH(kSnmpTrapAddress)) && v->type == ASN_IPADDRESS &&
            v->val_len == 4) {
            // The loop does not stop at a match, so the last well-formed address wins if there are
            // several.
            _agent.assign(v->val.string, v->val.string + 4);
        }
    }
    *first = second->next_variable;
    _inform = pdu->command == SNMP_MSG_INFORM;
    return true;
}

void DecodedTrap::take_v1_header(snmp_pdu* pdu, std::size_t agent_length) {
    _record.genericTrap = static_cast<AsnInteger32>(pdu->trap_type);
    _record.specificTrap = static_cast<AsnInteger32>(pdu->specific_type);
    _record.timeStamp = static_cast<AsnTimeticks>(pdu->time);
    // Generic traps get the identifier a v2c sender would use, so both versions look alike to the
    // module: generic 2 becomes 1.3.6.1.6.3.1.1.5.3. Other traps keep the enterprise as sent, with
    // their number in specificTrap.
    if (pdu->trap_type >= 0 && pdu->trap_type <= 5) {
        _enterprise.assign(kStandardTraps, kStandardTraps + OID_LENGTH(kStandardTraps));
        _enterprise.push_back(static_cast<uint32_t>(pdu->trap_type + 1));
    } else {
        _enterprise.assign(pdu->enterprise, pdu->enterprise + pdu->enterprise_length);
    }
    // A shorter agent-addr is malformed: none, as for a v2c trap
    // without a good snmpTrapAddress.0.
    _agent.clear();
    if (agent_length == 4) _agent.assign(pdu->agent_addr, pdu->agent_addr + 4);
    _inform = false;
}

bool DecodedTrap::take_bindings(netsnmp_variable_list* first, std::string* why) {
    for (auto* v = first; v != nullptr; v = v->next_variable) {
        SnmpVarBind b;
        if (!trellproto::convert_binding(v, &b)) {
            // This binding never entered _bindings, so fill()'s clear() would not reach it; those
            // before it are released there.
            trellproto::release_binding(b);
            *why = "malformed binding";
            return false;
        }
        _bindings.push_back(b);
    }
    return true;
}

void DecodedTrap::point_record(const sockaddr_storage& source, const std::string& community,
                               long version) {
    if (source.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(source).sin_addr;
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        _source.assign(p, p + 4);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(source).sin6_addr;
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        _source.assign(p, p + 16);
    }
    _community = community;
    _version = version == SNMP_VERSION_1 ? 1 : version == SNMP_VERSION_2c ? 2 : 3;

    // Must follow every change to these members: a vector or string that grows can move its
    // storage and leave the record pointing at the old place. An absent agent address shows as
    // length 0.
    _record.enterprise.idLength = static_cast<uint32_t>(_enterprise.size());
    _record.enterprise.ids = _enterprise.data();
    _record.AgentIP.stream = _agent.data();
    _record.AgentIP.length = static_cast<uint32_t>(_agent.size());
    _record.SourceIP.stream = _source.data();
    _record.SourceIP.length = static_cast<uint32_t>(_source.size());
    _record.community.stream = reinterpret_cast<uint8_t*>(&_community[0]);
    _record.community.length = static_cast<uint32_t>(_community.size());
    _record.trap.list = _bindings.data();
    _record.trap.len = static_cast<uint32_t>(_bindings.size());
}

}  // namespace trellproto

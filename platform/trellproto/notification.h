// The notification decoder: one received trap datagram, read with the SNMP
// stack's parser, as the module's TrapRecord.
#ifndef TRELL_TRELLPROTO_NOTIFICATION_H
#define TRELL_TRELLPROTO_NOTIFICATION_H

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "trap/trap_record.h"

struct snmp_pdu;       // the SNMP stack's netsnmp_pdu
struct variable_list;  // the SNMP stack's netsnmp_variable_list

namespace trellproto {

// A decoded trap with the storage its record points into.
class DecodedTrap {
  public:
    DecodedTrap();
    ~DecodedTrap();
    DecodedTrap(const DecodedTrap&) = delete;
    DecodedTrap& operator=(const DecodedTrap&) = delete;

    // Decodes an SNMP v1 or v2c trap or v2c inform from `data`, sent from
    // `source`.  False with a reason in `why` for anything else (not SNMP,
    // truncated, another version or PDU type, a v2c trap without
    // snmpTrapOID.0).  The agent's address is kept only when it is four
    // octets (a v1 agent-addr, a v2c snmpTrapAddress.0); otherwise the
    // record's AgentIP is empty and the module uses the source address.
    bool decode(const std::vector<unsigned char>& data, const sockaddr_storage& source,
                std::string* why);

    // Takes an SNMPv3 notification the SNMP stack decoded and authenticated
    // (usm_listener.h), by the rules decode() applies to a v2c one, with
    // `security_name` in the record's community.  False with a reason in
    // `why` as decode() gives them.
    bool take_notification(snmp_pdu* pdu, const sockaddr_storage& source,
                           const std::string& security_name, std::string* why);
    // For an inform taken so: its acknowledgement, made by the SNMP stack.
    void set_response(std::vector<unsigned char> response);

    // The record; its pointers stay valid while this object lives.
    const TrapRecord* record() const { return &_record; }
    const std::string& community() const { return _community; }
    bool is_inform() const { return _inform; }
    int version() const { return _version; }  // 1, 2 for v2c, or 3
    // For an inform: the datagram turned into its acknowledgement.
    const std::vector<unsigned char>& response() const { return _response; }

  private:
    void clear();
    // The record of the notification `pdu`, sent from `source` with
    // `community` (a v1 agent-addr of `agent_length` octets).
    bool fill(snmp_pdu* pdu, std::size_t agent_length, const sockaddr_storage& source,
              const std::string& community, std::string* why);
    // The trap's time, identity and agent from a v2c or v3 notification's
    // leading sysUpTime.0 and snmpTrapOID.0 (and its snmpTrapAddress.0);
    // `first` then names the first binding after them.  False with the
    // reason in `why` when they are missing.
    bool take_v2_header(snmp_pdu* pdu, variable_list** first, std::string* why);
    // The trap's time, identity and agent from a v1 Trap-PDU's header.
    void take_v1_header(snmp_pdu* pdu, std::size_t agent_length);
    // Appends the bindings from `first` on, converted; false with the
    // reason in `why` at one that does not convert.
    bool take_bindings(variable_list* first, std::string* why);
    // Keeps the source, community and version and points the record at
    // what this object holds.
    void point_record(const sockaddr_storage& source, const std::string& community, long version);

    TrapRecord _record;
    std::vector<uint32_t> _enterprise;
    std::vector<uint8_t> _agent, _source;
    std::string _community;
    std::vector<SnmpVarBind> _bindings;
    bool _inform = false;
    int _version = 0;
    std::vector<unsigned char> _response;
};

// The text form of a socket address ("10.0.0.1", "::1").
std::string address_text(const sockaddr_storage& address);

// The record's enterprise (the trap's identifier) as dotted text with a
// leading dot, ".1.3.6.1.6.3.1.1.5.3".
std::string enterprise_text(const TrapRecord& record);

// The library's message parser (snmp_comstr_parse, snmp_pdu_parse) writes
// process-wide error buffers when it rejects a message: every caller that
// parses outside a session holds this mutex while it does.
std::mutex& parser_mutex();

}  // namespace trellproto

#endif

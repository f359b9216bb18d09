// Host-side settings and figures of the SNMP service (SNMPInt is in
// host/snmp_session.h).
#ifndef TRELL_TRELLPROTO_H
#define TRELL_TRELLPROTO_H

#include <cstdint>

namespace trellproto {

// SNMP version of the sessions opened from now on: 1 or 2 (v2c, the
// default).  False for any other value.
bool set_version(int version);

// Number of request messages sent by all sessions since start.
uint64_t request_count();

// Sets up the SNMP library once per process; sessions call it themselves.
// Reads no configuration files and loads no MIB modules.
void initialise();

}  // namespace trellproto

#endif

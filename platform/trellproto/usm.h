// SNMPv3's user-based security as net-snmp's tools set it up: the security
// model registered, the SNMPv3 defaults of net-snmp's snmp.conf files read,
// and the values of -u, -l, -a, -A, -x, -X, -e and -n checked with the
// library's own look-ups.
#ifndef TRELL_TRELLPROTO_USM_H
#define TRELL_TRELLPROTO_USM_H

#include <string>

#include "platform/trellproto/settings.h"

namespace trellproto {

// Registers net-snmp's user-based security model and reads, once per
// process, the tokens the library registers for SNMPv3 from the
// configuration files net-snmp's tools read (snmp.conf and snmpapp.conf,
// with their .local forms, in SNMPCONFPATH, else /etc/snmp, then ~/.snmp):
// defVersion,
// defSecurityName, defSecurityLevel, defAuthType, defPrivType,
// defPassphrase, defAuthPassphrase, defPrivPassphrase, defContext, and the
// master and localized key forms.  Nothing else of those files has any
// effect (defCommunity, defaultPort, mibs, ...), no MIB is loaded and no
// state is written.  Version 3 sessions call it themselves; call it first
// on the main thread.
void prepare_usm();

// The version snmp.conf's defVersion names: 1, 2 (v2c) or 3; 0 when it
// names none.
int snmp_conf_version();

// `given`, with the security name, level and context that net-snmp takes
// for each one left empty: snmp.conf's default, else noAuthNoPriv for the
// level.  The protocols and passphrases are left as given: the library
// applies their defaults itself.
Settings::Security effective_security(const Settings::Security& given);

// snmpwalk's -l words: noAuthNoPriv (noauth, nanp, 1), authNoPriv (auth,
// anp, 2), authPriv (priv, ap, 3), in any case; 1 to 3, or 0 when `text`
// is none of them.
int parse_security_level(const std::string& text);

// "noAuthNoPriv", "authNoPriv" or "authPriv" for 1 to 3.
const char* security_level_name(int level);

// True when net-snmp knows `name` as an authentication protocol (-a) or a
// privacy protocol (-x).
bool known_auth_protocol(const std::string& name);
bool known_priv_protocol(const std::string& name);

// Why sessions cannot use `security` with its defaults applied, as one
// line ("" when they can): no security name, an unknown protocol, a
// passphrase shorter than 8 characters, an engine ID that is not 5 to 32
// octets in hexadecimal, or a level whose passphrase is nowhere.
std::string security_problem(const Settings::Security& security);

// The answer cache's key of version 3 settings: "3", the security name,
// level and context in effect.
std::string usm_answer_key(const Settings::Security& security);

}  // namespace trellproto

#endif

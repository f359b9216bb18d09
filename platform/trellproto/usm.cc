#include "platform/trellproto/usm.h"

#include <strings.h>

// net-snmp's own order: its configuration first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/scapi.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/snmpv3.h>
// clang-format on

#include <mutex>
#include <string>
#include <vector>

#include "platform/trellproto/trellproto.h"

// net-snmp's certificate store (cert_util.h needs OpenSSL's headers).
extern "C" void netsnmp_certs_init(void);

namespace {

std::once_flag g_usm_once;

const char* ds_text(int which) {
    return netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, which);
}

bool ds_given(int which) {
    const char* text = ds_text(which);
    return text != nullptr && *text != '\0';
}

}  // namespace

namespace trellproto {

void prepare_usm() {
    std::call_once(g_usm_once, [] {
        initialise();
        // What init_snmp("snmpapp") does for SNMPv3 in net-snmp's tools, and
        // nothing more: the application type, the security models and the
        // SNMPv3 tokens, then the files read once with warnings about the
        // tokens of other parts switched off.
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, "snmpapp");
        // As init_snmp: the containers, the certificate store the security
        // models expect, then SNMPv3.
        netsnmp_container_init_list();
        netsnmp_certs_init();
        init_snmpv3("snmpapp");
        const bool warnings =
            netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
        // The library reads no file at all while it keeps no state; the
        // state files themselves stay unread (persistent load disabled) and
        // nothing is written.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 0);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 0);
        // The tools' own state (snmpapp.conf in the persistent directory,
        // which the library reads as configuration) is theirs: rewritten
        // whenever one of them exits, with keys it cannot read back into
        // its buffers, and nothing a collection needs.  No file is found
        // under /dev/null.
        const char* persistent =
            netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR);
        const std::string kept = persistent != nullptr ? persistent : "";
        set_persistent_directory("/dev/null");
        read_premib_configs();
        read_configs();
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                              persistent != nullptr ? kept.c_str() : nullptr);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, warnings);
    });
}

int snmp_conf_version() {
    prepare_usm();
    switch (netsnmp_ds_get_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SNMPVERSION)) {
        case NETSNMP_DS_SNMP_VERSION_1:
            return 1;
        case NETSNMP_DS_SNMP_VERSION_2c:
            return 2;
        case NETSNMP_DS_SNMP_VERSION_3:
            return 3;
        default:
            return 0;
    }
}

Settings::Security effective_security(const Settings::Security& given) {
    prepare_usm();
    Settings::Security out = given;
    if (out.name.empty() && ds_given(NETSNMP_DS_LIB_SECNAME))
        out.name = ds_text(NETSNMP_DS_LIB_SECNAME);
    if (out.level == 0)
        out.level = netsnmp_ds_get_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SECLEVEL);
    if (out.level < 1 || out.level > 3) out.level = SNMP_SEC_LEVEL_NOAUTH;
    if (out.context.empty() && ds_given(NETSNMP_DS_LIB_CONTEXT))
        out.context = ds_text(NETSNMP_DS_LIB_CONTEXT);
    return out;
}

int parse_security_level(const std::string& text) {
    // net-snmp's own reading of defSecurityLevel, with the short words its
    // -l takes besides.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    const int level = parse_secLevel_conf("-l", copy.data());
    if (level >= 1 && level <= 3) return level;
    if (strcasecmp(text.c_str(), "noauth") == 0) return SNMP_SEC_LEVEL_NOAUTH;
    if (strcasecmp(text.c_str(), "auth") == 0) return SNMP_SEC_LEVEL_AUTHNOPRIV;
    if (strcasecmp(text.c_str(), "priv") == 0) return SNMP_SEC_LEVEL_AUTHPRIV;
    return 0;
}

const char* security_level_name(int level) {
    switch (level) {
        case SNMP_SEC_LEVEL_AUTHNOPRIV:
            return "authNoPriv";
        case SNMP_SEC_LEVEL_AUTHPRIV:
            return "authPriv";
        default:
            return "noAuthNoPriv";
    }
}

bool known_auth_protocol(const std::string& name) {
    const int type = usm_lookup_auth_type(name.c_str());
    size_t length = 0;
    return type > 0 && sc_get_auth_oid(type, &length) != nullptr;
}

bool known_priv_protocol(const std::string& name) {
    const int type = usm_lookup_priv_type(name.c_str());
    size_t length = 0;
    return type >= 0 && sc_get_priv_oid(type, &length) != nullptr;
}

std::string security_problem(const Settings::Security& security) {
    const Settings::Security s = effective_security(security);
    if (s.name.empty()) {
        return "SNMPv3 needs a security name: -u NAME, user= in a security file, or "
               "defSecurityName in snmp.conf";
    }
    if (!s.auth_protocol.empty() && !known_auth_protocol(s.auth_protocol)) {
        return "unknown authentication protocol " + s.auth_protocol +
               " (MD5, SHA, SHA-224, SHA-256, SHA-384 or SHA-512)";
    }
    if (!s.priv_protocol.empty() && !known_priv_protocol(s.priv_protocol)) {
        return "unknown privacy protocol " + s.priv_protocol + " (DES, AES, AES-192 or AES-256)";
    }
    if (!s.auth_passphrase.empty() && s.auth_passphrase.size() < USM_LENGTH_P_MIN) {
        return "the authentication passphrase must be at least " +
               std::to_string(USM_LENGTH_P_MIN) + " characters long";
    }
    if (!s.priv_passphrase.empty() && s.priv_passphrase.size() < USM_LENGTH_P_MIN) {
        return "the privacy passphrase must be at least " + std::to_string(USM_LENGTH_P_MIN) +
               " characters long";
    }
    if (!s.engine_id.empty()) {
        std::vector<u_char> buffer(s.engine_id.size() / 2 + 2);
        u_char* p = buffer.data();
        size_t size = buffer.size(), length = 0;
        if (!snmp_hex_to_binary(&p, &size, &length, 0, s.engine_id.c_str()) || length < 5 ||
            length > 32) {
            return "engine ID " + s.engine_id + " is not 5 to 32 octets in hexadecimal";
        }
    }
    const bool auth_key = !s.auth_passphrase.empty() || ds_given(NETSNMP_DS_LIB_AUTHPASSPHRASE) ||
                          ds_given(NETSNMP_DS_LIB_PASSPHRASE) ||
                          ds_given(NETSNMP_DS_LIB_AUTHMASTERKEY) ||
                          ds_given(NETSNMP_DS_LIB_AUTHLOCALIZEDKEY);
    const bool priv_key = !s.priv_passphrase.empty() || ds_given(NETSNMP_DS_LIB_PRIVPASSPHRASE) ||
                          ds_given(NETSNMP_DS_LIB_PASSPHRASE) ||
                          ds_given(NETSNMP_DS_LIB_PRIVMASTERKEY) ||
                          ds_given(NETSNMP_DS_LIB_PRIVLOCALIZEDKEY);
    if (s.level >= SNMP_SEC_LEVEL_AUTHNOPRIV && !auth_key) {
        return std::string("security level ") + security_level_name(s.level) +
               " needs an authentication passphrase: -A PASS, auth-passphrase= in a security "
               "file, or defAuthPassphrase in snmp.conf";
    }
    if (s.level == SNMP_SEC_LEVEL_AUTHPRIV && !priv_key) {
        return "security level authPriv needs a privacy passphrase: -X PASS, priv-passphrase= in "
               "a security file, or defPrivPassphrase in snmp.conf";
    }
    return "";
}

std::string usm_answer_key(const Settings::Security& security) {
    const Settings::Security s = effective_security(security);
    return "3\n" + s.name + "\n" + security_level_name(s.level) + "\n" + s.context;
}

}  // namespace trellproto

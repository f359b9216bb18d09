/*
 * Prepares net-snmp sessions for version 3 and puts the agent's refusals into words. Settings are
 * first written into a session, with passphrases turned into keys once and then reused from the
 * caller's UsmKeys. When no engine ID is known yet, a probe message can ask the agent for it; the
 * ID then goes back in through fill_usm_session, and add_usm_user enters the session's user in the
 * library's list for that engine. That list belongs to the whole process, which is why a mutex is
 * offered here. Reports that come back are sorted by the library's error codes.
 */
#include "platform/trellproto/usm_session.h"

#include <net-snmp/library/keytools.h>
#include <net-snmp/library/scapi.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/snmpv3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/trellproto/usm.h"

namespace trellproto {

namespace {

// A Ku of `passphrase` for the authentication protocol `auth`, as text.
bool make_ku(const oid* auth, size_t auth_length, const std::string& passphrase, std::string* key) {
    u_char buffer[USM_AUTH_KU_LEN];
    // The length goes in as the buffer's capacity and comes out as the size of the hash, for
    // example 16 octets for MD5 or 20 for SHA-1; only that many are kept as the key.
    size_t length = sizeof buffer;
    std::vector<u_char> text(passphrase.begin(), passphrase.end());
    const int rc = generate_Ku(auth, auth_length, text.data(), text.size(), buffer, &length);
    std::fill(text.begin(), text.end(), 0);
    if (rc != SNMPERR_SUCCESS) return false;
    key->assign(reinterpret_cast<const char*>(buffer), length);
    std::memset(buffer, 0, sizeof buffer);
    return true;
}

}  // namespace

// UsmListener holds this while it reads or changes users. engine_probe_pdu and add_usm_user touch
// the same list without locking, so their caller has to hold it. It is not recursive: a thread
// that has it must not lock it again.
std::mutex& usm_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The session gets pointers into `fields` for the name, context and engine ID, so `fields` must
// outlive their use and must not be changed or moved meanwhile. Keys are copied into the session's
// own arrays instead. False, with `why` set, comes only from a key that cannot be made.
bool fill_usm_session(netsnmp_session* session, const Settings::Security& security,
                      const std::string& engine_id, UsmKeys* keys, UsmFields* fields,
                      std::string* why) {
    prepare_usm();
    session->version = SNMP_VERSION_3;
    session->securityModel = USM_SEC_MODEL_NUMBER;
    // The engine ID is found without blocking (engine_probe_pdu), not by
    // the library's own waiting probe.
    session->flags |= SNMP_FLAGS_DONT_PROBE;
    fields->name = security.name;
    fields->context = security.context;
    if (!fields->name.empty()) {
        session->securityName = &fields->name[0];
        session->securityNameLen = fields->name.size();
    }
    if (!fields->context.empty()) {
        session->contextName = &fields->context[0];
        session->contextNameLen = fields->context.size();
    }
    // Level 0 means not given and leaves the session's own value in place.
    if (security.level != 0) session->securityLevel = security.level;
    // The protocols as the library names them; what is not given, its
    // session set-up takes from defAuthType and defPrivType.
    if (!security.auth_protocol.empty()) {
        const int type = usm_lookup_auth_type(security.auth_protocol.c_str());
        session->securityAuthProto = sc_get_auth_oid(type, &session->securityAuthProtoLen);
    }
    if (!security.priv_protocol.empty()) {
        const int type = usm_lookup_priv_type(security.priv_protocol.c_str());
        session->securityPrivProto = sc_get_priv_oid(type, &session->securityPrivProtoLen);
    }
    // An engine ID passed by the caller wins over the one in the settings. With neither, the
    // session is left without one.
    fields->engine_id = engine_id;
    if (fields->engine_id.empty() && !security.engine_id.empty()) {
        // Two digits make one octet, with room to spare: "8000000001" has 10 characters, giving 7
        // bytes for 5 octets. The 0 passed below forbids the library to reallocate, since `p`
        // points into this vector. Text that is not hexadecimal leaves the engine ID empty.
        std::vector<u_char> buffer(security.engine_id.size() / 2 + 2);
        u_char* p = buffer.data();
        size_t size = buffer.size(), length = 0;
        if (snmp_hex_to_binary(&p, &size, &length, 0, security.engine_id.c_str()))
            fields->engine_id.assign(reinterpret_cast<const char*>(p), length);
    }
    if (!fields->engine_id.empty()) {
        session->securityEngineID = reinterpret_cast<u_char*>(&fields->engine_id[0]);
        session->securityEngineIDLen = fields->engine_id.size();
    }
    // The passphrases as keys (Ku), made as snmp_parse_args makes them:
    // both with the authentication protocol's hash.
    if (!keys->made) {
        // With no protocol in the session, the default one is looked up here, because a key must
        // be hashed with the same protocol the library will later fill in.
        size_t auth_length = session->securityAuthProtoLen;
        const oid* auth = session->securityAuthProto;
        if (auth == nullptr) auth = get_default_authtype(&auth_length);
        if (!security.auth_passphrase.empty() &&
            !make_ku(auth, auth_length, security.auth_passphrase, &keys->auth)) {
            *why = "cannot make a key of the authentication passphrase";
            return false;
        }
        if (!security.priv_passphrase.empty() &&
            !make_ku(auth, auth_length, security.priv_passphrase, &keys->priv)) {
            *why = "cannot make a key of the privacy passphrase";
            return false;
        }
        // Set only once both keys are made, so a failed call is tried again in full. Making a key
        // hashes a megabyte of repeated passphrase, which is worth doing once. Later calls do not
        // look at the passphrases or protocols for keys, so a UsmKeys belongs to one set of
        // credentials.
        keys->made = true;
    }
    if (!keys->auth.empty()) {
        std::memcpy(session->securityAuthKey, keys->auth.data(), keys->auth.size());
        session->securityAuthKeyLen = keys->auth.size();
    }
    if (!keys->priv.empty()) {
        std::memcpy(session->securityPrivKey, keys->priv.data(), keys->priv.size());
        session->securityPrivKeyLen = keys->priv.size();
    }
    return true;
}

// The caller owns the PDU; null means it could not be allocated.
netsnmp_pdu* engine_probe_pdu() {
    // What usm_build_probe_pdu does: a GET without bindings from the empty
    // user at noAuthNoPriv, and that user known.
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    if (pdu == nullptr) return nullptr;
    pdu->version = SNMP_VERSION_3;
    // On the heap, since freeing the PDU frees its name too.
    pdu->securityName = strdup("");
    pdu->securityNameLen = 0;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    pdu->securityModel = USM_SEC_MODEL_NUMBER;
    // The empty user is added the first time and found by later probes, so the list does not grow
    // with each one.
    if (usm_get_user(nullptr, 0, pdu->securityName) == nullptr) {
        struct usmUser* user = usm_create_user();
        if (user != nullptr) {
            free(user->name);
            free(user->secName);
            user->name = strdup("");
            user->secName = strdup("");
            // From here the list owns the user and its strings.
            usm_add_user(user);
        }
    }
    return pdu;
}

namespace {

// True when `user`'s protocols and localized keys are what `session`'s
// protocols and keys (Ku) give for its engine.
bool same_credentials(const struct usmUser* user, const netsnmp_session* session) {
    // A protocol missing on either side counts as a difference, so such a user is replaced, not
    // kept.
    const auto same_oid = [](const oid* a, size_t a_length, const oid* b, size_t b_length) {
        return a != nullptr && b != nullptr && snmp_oid_compare(a, a_length, b, b_length) == 0;
    };
    if (!same_oid(user->authProtocol, user->authProtocolLen, session->securityAuthProto,
                  session->securityAuthProtoLen) ||
        !same_oid(user->privProtocol, user->privProtocolLen, session->securityPrivProto,
                  session->securityPrivProtoLen)) {
        return false;
    }
    const auto same_key = [&](const u_char* ku, size_t ku_length, const u_char* key,
                              size_t key_length) {
        if (ku_length == 0) return true;  // none given: nothing to differ
        // The user holds keys localized to one engine, while the session holds the Ku, which is
        // the same for every engine. The Ku is therefore localized with the session's engine ID
        // before the two are compared.
        u_char local[USM_LENGTH_KU_HASHBLOCK];
        size_t length = sizeof local;
        if (generate_kul(session->securityAuthProto, session->securityAuthProtoLen,
                         session->securityEngineID, session->securityEngineIDLen, ku, ku_length,
                         local, &length) != SNMPERR_SUCCESS ||
            key == nullptr) {
            return false;
        }
        // A stored privacy key can be shorter than the hash: with SHA-1 and AES-128, `local` has
        // 20 octets and the user's key 16, so the first 16 decide.
        const bool same = std::memcmp(local, key, std::min(length, key_length)) == 0;
        std::memset(local, 0, sizeof local);
        return same;
    };
    return same_key(session->securityAuthKey, session->securityAuthKeyLen, user->authKey,
                    user->authKeyLen) &&
           same_key(session->securityPrivKey, session->securityPrivKeyLen, user->privKey,
                    user->privKeyLen);
}

}  // namespace

// The session must already have its engine ID and name, as the user is looked up and stored under
// both.
bool add_usm_user(netsnmp_session* session) {
    // The library keeps one user for each engine and name, and keeps the
    // keys it was first given: another target with the same agent and user
    // but other credentials replaces it, so that each session is sent with
    // its own (sessions of the two at the same time send the later ones).
    struct usmUser* user = usm_get_user(session->securityEngineID, session->securityEngineIDLen,
                                        session->securityName);
    if (user != nullptr && !same_credentials(user, session)) {
        // Unlinked before it is freed, or the list would keep a dangling pointer. After that the
        // call below finds no such user and makes one from the session's keys.
        usm_remove_user(user);
        usm_free_user(user);
    }
    return usm_create_user_from_session(session) == SNMPERR_SUCCESS;
}

int report_kind(netsnmp_pdu* report) {
    // The library tells the kind from the counter OID in the report's first binding.
    return snmpv3_get_report_type(report);
}

// Name and level are quoted from `security` as they stand, without snmp.conf's defaults, so pass
// the settings in effect.
std::string report_reason(netsnmp_pdu* report, const std::string& agent,
                          const Settings::Security& security) {
    const std::string user = security.name;
    const std::string level = security_level_name(security.level);
    // The library has a general code and a user-based security code for the same failure; both
    // lead to one sentence.
    switch (report_kind(report)) {
        case SNMPERR_UNKNOWN_USER_NAME:
        case SNMPERR_USM_UNKNOWNSECURITYNAME:
            return agent + " does not know the SNMPv3 user " + user + " (usmStatsUnknownUserNames)";
        case SNMPERR_AUTHENTICATION_FAILURE:
        case SNMPERR_USM_AUTHENTICATIONFAILURE:
            return agent + " refused the authentication of user " + user +
                   ": wrong passphrase or authentication protocol (usmStatsWrongDigests)";
        case SNMPERR_UNSUPPORTED_SEC_LEVEL:
        case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
            return agent + " does not accept security level " + level + " for user " + user +
                   " (usmStatsUnsupportedSecLevels)";
        case SNMPERR_DECRYPTION_ERR:
        case SNMPERR_USM_DECRYPTIONERROR:
            return agent + " could not decrypt the requests of user " + user +
                   ": wrong privacy passphrase or protocol (usmStatsDecryptionErrors)";
        case SNMPERR_NOT_IN_TIME_WINDOW:
        case SNMPERR_USM_NOTINTIMEWINDOW:
            return agent + " found the requests of user " + user +
                   " outside its time window (usmStatsNotInTimeWindows)";
        case SNMPERR_UNKNOWN_ENG_ID:
        case SNMPERR_USM_UNKNOWNENGINEID:
            return agent + " does not know the engine ID the requests of user " + user +
                   " name (usmStatsUnknownEngineIDs; check -e)";
        default: {
            // Kinds without a sentence of their own get the library's error text.
            const int kind = report_kind(report);
            return agent + " refused the requests of user " + user + ": " +
                   snmp_api_errstring(kind);
        }
    }
}

}  // namespace trellproto

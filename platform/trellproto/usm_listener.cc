#include "platform/trellproto/usm_listener.h"

#include <fcntl.h>
#include <unistd.h>

// net-snmp's own order: its configuration first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/lcd_time.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/snmpv3.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/store/hex_text.h"
#include "platform/trellproto/notification.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/usm.h"
#include "platform/trellproto/usm_session.h"

namespace trellproto {

namespace {

// The datagram being decoded and what the session layer made of it; one at
// a time, under the locks decode() holds.
struct Call {
    const std::vector<unsigned char>* data = nullptr;
    const sockaddr_storage* source = nullptr;
    DecodedTrap* trap = nullptr;
    bool parsed = false;  // the parser ran (the post-parse hook was called)
    int result = 0;       // its result: 0, SNMPERR_USM_...
    bool probe = false;   // a message without an engine ID: discovery
    // Authenticated and decrypted with the user's keys, yet no PDU within:
    // the privacy passphrase is not the user's.
    bool garbled_plaintext = false;
    bool level_refused = false;
    bool notification = false;  // handed to the session's callback
    bool taken = false;         // and taken as a trap record
    std::string why;
    std::vector<unsigned char> sent;  // what the session layer sent meanwhile
    std::string engine;               // the message's authoritative engine ID
};

Call* g_call = nullptr;
void* g_session = nullptr;

int transport_recv(netsnmp_transport*, void* buffer, int size, void** opaque, int* length) {
    const auto& data = *g_call->data;
    if (data.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, data.data(), data.size());
    auto* from = static_cast<sockaddr_storage*>(std::malloc(sizeof(sockaddr_storage)));
    if (from != nullptr) std::memcpy(from, g_call->source, sizeof *from);
    *opaque = from;
    *length = from != nullptr ? static_cast<int>(sizeof *from) : 0;
    return static_cast<int>(data.size());
}

// Kept, not sent: the receiver sends it on the socket the datagram came in
// on, an inform's acknowledgement only once its document is committed.
int transport_send(netsnmp_transport*, const void* buffer, int size, void**, int*) {
    if (g_call == nullptr || size < 0) return -1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    g_call->sent.assign(p, p + size);
    return size;
}

int transport_close(netsnmp_transport*) {
    return 0;
}

char* transport_address(netsnmp_transport*, const void* data, int length) {
    if (data == nullptr || length != static_cast<int>(sizeof(sockaddr_storage))) {
        return strdup("UDP: [unknown]");
    }
    return strdup(
        ("UDP: [" + address_text(*static_cast<const sockaddr_storage*>(data)) + "]").c_str());
}

bool user_has_key(netsnmp_pdu* pdu) {
    const usmUser* user =
        usm_get_user(pdu->securityEngineID, pdu->securityEngineIDLen, pdu->securityName);
    return user != nullptr &&
           snmp_oid_compare(user->authProtocol, user->authProtocolLen, usmNoAuthProtocol,
                            OID_LENGTH(usmNoAuthProtocol)) != 0;
}

// After the parser, whatever it found: its result and, for a message that
// passed, the rule snmptrapd keeps by default: a user with a key must use
// it (noAuthNoPriv is for users made without one).
int post_parse(netsnmp_session*, netsnmp_pdu* pdu, int result) {
    g_call->parsed = true;
    g_call->result = result;
    g_call->probe = pdu->securityEngineIDLen == 0;
    if (pdu->securityEngineID != nullptr) {
        g_call->engine.assign(reinterpret_cast<const char*>(pdu->securityEngineID),
                              pdu->securityEngineIDLen);
    }
    // The user-based security fills in the security name only when it has
    // checked the digest and decrypted the PDU; a parse error after that is
    // in the plaintext.
    g_call->garbled_plaintext = result == SNMPERR_ASN_PARSE_ERR &&
                                pdu->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV &&
                                pdu->securityNameLen > 0;
    if (result == SNMPERR_SUCCESS && pdu->version == SNMP_VERSION_3 &&
        pdu->securityLevel == SNMP_SEC_LEVEL_NOAUTH && user_has_key(pdu)) {
        g_call->level_refused = true;
        return 0;
    }
    return 1;
}

int on_message(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void*) {
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
    g_call->notification = true;
    const std::string name(pdu->securityName != nullptr ? pdu->securityName : "",
                           pdu->securityNameLen);
    g_call->taken = g_call->trap->take_notification(pdu, *g_call->source, name, &g_call->why);
    if (g_call->taken && pdu->command == SNMP_MSG_INFORM) {
        // The acknowledgement as snmptrapd makes it: the inform as a
        // Response, built with the security state the inform came with.
        netsnmp_pdu* reply = snmp_clone_pdu(pdu);
        if (reply != nullptr) {
            reply->command = SNMP_MSG_RESPONSE;
            reply->errstat = 0;
            reply->errindex = 0;
            g_call->sent.clear();
            if (snmp_sess_send(g_session, reply) == 0) snmp_free_pdu(reply);
        }
        if (g_call->sent.empty()) {
            g_call->taken = false;
            g_call->why = "an inform that cannot be acknowledged";
        } else {
            g_call->trap->set_response(std::move(g_call->sent));
        }
        g_call->sent.clear();
    }
    return 1;
}

bool hex_octets(const std::string& text, std::string* out) {
    std::vector<u_char> buffer(text.size() / 2 + 2);
    u_char* p = buffer.data();
    size_t size = buffer.size(), length = 0;
    if (!snmp_hex_to_binary(&p, &size, &length, 0, text.c_str())) return false;
    out->assign(reinterpret_cast<const char*>(p), length);
    return true;
}

// The next word of `rest` as net-snmp's configuration reader splits it
// (quotes kept together); false when there is none.
bool next_word(const char** rest, std::string* word) {
    if (*rest == nullptr || **rest == '\0') return false;
    char buffer[SNMP_MAXBUF_MEDIUM];
    buffer[0] = '\0';
    *rest = copy_nword_const(*rest, buffer, sizeof buffer);
    *word = buffer;
    return true;
}

}  // namespace

const char* usm_rejection_text(UsmRejection why) {
    switch (why) {
        case UsmRejection::UnknownUser:
            return "unknown user";
        case UsmRejection::WrongDigest:
            return "wrong digest";
        case UsmRejection::TimeWindow:
            return "outside the time window";
        case UsmRejection::Undecryptable:
            return "undecryptable";
        case UsmRejection::UnknownEngine:
            return "unknown engine ID";
        case UsmRejection::SecurityLevel:
            return "unsupported security level";
    }
    return "rejected";
}

const char* usm_rejection_label(UsmRejection why) {
    switch (why) {
        case UsmRejection::UnknownUser:
            return "unknown_user";
        case UsmRejection::WrongDigest:
            return "wrong_digest";
        case UsmRejection::TimeWindow:
            return "time_window";
        case UsmRejection::Undecryptable:
            return "undecryptable";
        case UsmRejection::UnknownEngine:
            return "unknown_engine_id";
        case UsmRejection::SecurityLevel:
            return "security_level";
    }
    return "other";
}

bool is_v3_message(const std::vector<unsigned char>& data) {
    // SEQUENCE, its length in any BER form, then INTEGER 3 in one octet.
    if (data.size() < 5 || data[0] != 0x30) return false;
    std::size_t at = 1;
    if (data[at] & 0x80) {
        at += 1 + (data[at] & 0x7f);
    } else {
        at += 1;
    }
    return at + 3 <= data.size() && data[at] == 0x02 && data[at + 1] == 0x01 &&
           data[at + 2] == 0x03;
}

UsmListener* UsmListener::start(const std::string& engine_id, uint32_t boots, std::string* why) {
    static UsmListener* one = nullptr;
    if (one != nullptr) return one;
    prepare_usm();
    std::scoped_lock lock(usm_mutex(), parser_mutex());
    // A new ID in net-snmp's own random form (its enterprise, format 128,
    // eight random octets and the time), not the one its tools keep in
    // their state files: a sender on this host would share that.
    std::string id_wanted = engine_id;
    if (id_wanted.empty()) {
        std::random_device random;
        id_wanted = std::string("\x80\x00\x1f\x88\x80", 5);
        for (int i = 0; i < 8; ++i) id_wanted += static_cast<char>(random() & 0xff);
        const auto now = static_cast<uint32_t>(std::time(nullptr));
        for (int shift = 24; shift >= 0; shift -= 8) {
            id_wanted += static_cast<char>((now >> shift) & 0xff);
        }
    }
    if (id_wanted.size() < 5 || id_wanted.size() > 32 ||
        set_exact_engineID(reinterpret_cast<const u_char*>(id_wanted.data()), id_wanted.size()) !=
            SNMPERR_SUCCESS) {
        *why = "the SNMPv3 engine ID is not 5 to 32 octets";
        return nullptr;
    }
    // net-snmp counts a start on top of the boots it read.
    std::string before = std::to_string(static_cast<long long>(boots) - 1);
    engineBoots_conf("engineBoots", &before[0]);
    u_char id[SNMP_MAX_ENG_SIZE];
    const size_t length = snmpv3_get_engineID(id, sizeof id);
    // Our own engine's clock, for the informs sent to it.
    set_enginetime(id, static_cast<u_int>(length),
                   static_cast<u_int>(snmpv3_local_snmpEngineBoots()),
                   static_cast<u_int>(snmpv3_local_snmpEngineTime()), TRUE);

    auto* transport = static_cast<netsnmp_transport*>(std::calloc(1, sizeof(netsnmp_transport)));
    // The session layer reads only from a socket marked ready; this one is
    // never read.
    transport->sock = open("/dev/null", O_RDONLY | O_CLOEXEC);
    transport->domain = netsnmpUDPDomain;
    transport->domain_length = netsnmpUDPDomain_len;
    transport->msgMaxSize = 65507;
    transport->f_recv = transport_recv;
    transport->f_send = transport_send;
    transport->f_close = transport_close;
    transport->f_fmtaddr = transport_address;
    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_3;
    session.securityModel = USM_SEC_MODEL_NUMBER;
    session.flags |= SNMP_FLAGS_DONT_PROBE;
    session.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;  // as snmptrapd's
    session.callback = on_message;
    g_session = snmp_sess_add(&session, transport, nullptr, post_parse);
    if (g_session == nullptr || transport->sock < 0) {
        *why = "cannot open an SNMPv3 session";
        return nullptr;
    }
    one = new UsmListener();
    one->_engine_id.assign(reinterpret_cast<const char*>(id), length);
    one->_boots = static_cast<uint32_t>(snmpv3_local_snmpEngineBoots());
    one->_engines.insert(one->_engine_id);
    return one;
}

std::string UsmListener::engine_id_hex() const {
    return trellcollect::hex_text(_engine_id);
}

std::string UsmListener::add_user(const std::string& words) {
    // The words checked first, each with the reason a person can act on;
    // then net-snmp's own createUser reads them.
    const char* rest = words.c_str();
    std::string word, name, engine = _engine_id;
    if (!next_word(&rest, &word)) return "createUser needs a user name";
    if (word == "-e") {
        std::string hex;
        if (!next_word(&rest, &hex) || !hex_octets(hex, &engine) || engine.size() < 5 ||
            engine.size() > 32) {
            return "-e needs an engine ID of 5 to 32 octets in hexadecimal";
        }
        if (!next_word(&rest, &word)) return "createUser needs a user name after -e ENGINEID";
    }
    name = word;
    if (name.size() > 32) return "a user name is at most 32 characters long";
    std::string auth, pass, priv, priv_pass;
    const bool has_auth = next_word(&rest, &auth);
    if (has_auth) {
        if (!known_auth_protocol(auth) || usm_lookup_auth_type(auth.c_str()) <= 1) {
            return "unknown authentication protocol (MD5, SHA, SHA-224, SHA-256, SHA-384 or "
                   "SHA-512)";
        }
        if (!next_word(&rest, &pass)) return "no authentication passphrase";
        if (pass == "-m" || pass == "-l") return "keys (-m, -l) are not taken; give a passphrase";
        if (pass.size() < USM_LENGTH_P_MIN) {
            return "the authentication passphrase must be at least " +
                   std::to_string(USM_LENGTH_P_MIN) + " characters long";
        }
    }
    if (has_auth && next_word(&rest, &priv)) {
        if (!known_priv_protocol(priv) || usm_lookup_priv_type(priv.c_str()) <= 0) {
            return "unknown privacy protocol (DES, AES, AES-192 or AES-256)";
        }
        if (next_word(&rest, &priv_pass)) {
            if (priv_pass == "-m" || priv_pass == "-l") {
                return "keys (-m, -l) are not taken; give a passphrase";
            }
            if (priv_pass.size() < USM_LENGTH_P_MIN) {
                return "the privacy passphrase must be at least " +
                       std::to_string(USM_LENGTH_P_MIN) + " characters long";
            }
        }
        std::string extra;
        if (next_word(&rest, &extra)) return "more words than createUser takes";
    }
    std::scoped_lock lock(usm_mutex(), parser_mutex());
    if (usm_get_user(reinterpret_cast<const u_char*>(engine.data()), engine.size(), name.c_str()) !=
        nullptr) {
        return "user " + name + " given twice for the same engine ID";
    }
    std::vector<char> line(words.begin(), words.end());
    line.push_back('\0');
    usm_parse_create_usmUser("createUser", line.data());
    std::fill(line.begin(), line.end(), '\0');
    if (usm_get_user(reinterpret_cast<const u_char*>(engine.data()), engine.size(), name.c_str()) ==
        nullptr) {
        return "net-snmp does not take this user";
    }
    ++_users;
    _engines.insert(engine);
    return "";
}

UsmOutcome UsmListener::decode(const std::vector<unsigned char>& data,
                               const sockaddr_storage& source, DecodedTrap* trap) {
    UsmOutcome out;
    Call call;
    call.data = &data;
    call.source = &source;
    call.trap = trap;
    {
        // net-snmp's users, engine clocks and error buffers are the
        // process's: one datagram at a time.
        std::scoped_lock lock(usm_mutex(), parser_mutex());
        g_call = &call;
        quiet_library_log(true);
        auto* transport = snmp_sess_transport(g_session);
        netsnmp_large_fd_set ready;
        netsnmp_large_fd_set_init(&ready, transport->sock + 1);
        NETSNMP_LARGE_FD_SET(transport->sock, &ready);
        snmp_sess_read2(g_session, &ready);
        netsnmp_large_fd_set_cleanup(&ready);
        quiet_library_log(false);
        g_call = nullptr;
        // net-snmp keeps the clock of every engine a trap names, known user
        // or not; only the engines of users are worth keeping, or a stream
        // of made-up engine IDs would grow the list without end.
        if (!call.engine.empty() && _engines.count(call.engine) == 0) {
            free_enginetime(reinterpret_cast<u_char*>(&call.engine[0]), call.engine.size());
        }
    }
    out.reply = std::move(call.sent);
    auto rejected = [&out](UsmRejection reason) {
        out.kind = UsmOutcome::Kind::Rejected;
        out.reason = reason;
    };
    if (call.level_refused) {
        rejected(UsmRejection::SecurityLevel);
        return out;
    }
    switch (call.result) {
        case SNMPERR_SUCCESS:
            if (call.taken) {
                out.kind = UsmOutcome::Kind::Notification;
            } else {
                out.why = call.notification ? call.why : "not a trap or inform";
            }
            break;
        case SNMPERR_USM_UNKNOWNSECURITYNAME:
            rejected(UsmRejection::UnknownUser);
            break;
        case SNMPERR_USM_AUTHENTICATIONFAILURE:
            rejected(UsmRejection::WrongDigest);
            break;
        case SNMPERR_USM_NOTINTIMEWINDOW:
            rejected(UsmRejection::TimeWindow);
            break;
        case SNMPERR_USM_DECRYPTIONERROR:
            rejected(UsmRejection::Undecryptable);
            break;
        case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
            rejected(UsmRejection::SecurityLevel);
            break;
        case SNMPERR_USM_UNKNOWNENGINEID:
            if (call.probe && !out.reply.empty()) {
                out.kind = UsmOutcome::Kind::Discovery;
            } else {
                rejected(UsmRejection::UnknownEngine);
            }
            break;
        default:
            if (call.garbled_plaintext) {
                rejected(UsmRejection::Undecryptable);
            } else {
                out.why = "malformed SNMPv3 message";
            }
            break;
    }
    if (!call.parsed) out.why = "malformed SNMPv3 message";
    if (out.kind == UsmOutcome::Kind::Malformed) out.reply.clear();
    return out;
}

}  // namespace trellproto

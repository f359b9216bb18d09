/*
 * Turns one SNMP value into text, choosing the form by its type tag. render_value writes numbers
 * in decimal and hands object identifiers to oid_text and octet kinds to octets_text, which asks
 * printable whether the octets can stand as they are or must become hex. An exception kind gives
 * its type_name in place of a value, so a caller needs is_exception to tell it from an octet
 * string with the same text. Escaping is a separate step: render_value leaves & and < as they are.
 */
#include "platform/trellproto/value_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/xml_text.h"
#include "host/snmp_types.h"

namespace {

// Printable: valid UTF-8 of characters XML 1.0 allows (so the text can go
// into a document as it is), with no control character either: no C0 control
// (tab, LF and CR included, which would break the line form), no DEL and no
// C1 control (U+0080-U+009F).
bool printable(const uint8_t* p, uint32_t n) {
    // This check has to come first: the C2 test in the loop is only right for octets already known
    // to be valid UTF-8.
    if (!xmltext::is_xml_text(p, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F) return false;
        // In valid UTF-8 a C2 lead octet followed by 80-9F is U+0080-U+009F.
        if (p[i] == 0xC2 && i + 1 < n && p[i + 1] < 0xA0) return false;
    }
    return true;
}

std::string octets_text(const AsnOctetString& s) {
    if (s.length == 0) return std::string();
    // The choice is made for the whole string: one unprintable octet turns all of it into hex, so
    // the octets 41 00 give "41:00" and not "A" with an escape.
    if (printable(s.stream, s.length)) {
        return std::string(reinterpret_cast<const char*>(s.stream), s.length);
    }
    std::string out;
    // Room for the longest piece: a colon, two hex digits and the terminating null.
    char buf[4];
    for (uint32_t i = 0; i < s.length; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : ":%02X", s.stream[i]);
        out += buf;
    }
    return out;
}

std::string oid_text(const AsnObjectIdentifier& oid) {
    std::string out;
    // The dot goes before each number, so 1, 3, 6 gives ".1.3.6" and an identifier without numbers
    // gives an empty string.
    for (uint32_t i = 0; i < oid.idLength; ++i) out += "." + std::to_string(oid.ids[i]);
    return out;
}

}  // namespace

namespace trellproto {

bool is_exception(const AsnAny& value) {
    return value.asnType == ASNTYPE_NOSUCHOBJECT || value.asnType == ASNTYPE_NOSUCHINSTANCE ||
           value.asnType == ASNTYPE_ENDOFMIBVIEW;
}

std::string render_value(const AsnAny& value) {
    const auto& v = value.asnValue;
    switch (value.asnType) {
        case ASNTYPE_INTEGER32:
            return std::to_string(v.number);
        case ASNTYPE_COUNTER32:
        case ASNTYPE_GAUGE32:
        case ASNTYPE_TIMETICKS:
        case ASNTYPE_UNSIGNED32:
            return std::to_string(v.unsigned32);
        case ASNTYPE_COUNTER64:
            // The high half is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined. High 1 and low 5 give 4294967301.
            return std::to_string((uint64_t(v.counter64.highPart) << 32) | v.counter64.lowPart);
        case ASNTYPE_IPADDRESS: {
            // An address of another length, 16 octets for example, is shown as text or hex; the
            // dotted form below reads exactly four octets.
            if (v.string.length != 4) return octets_text(v.string);
            const uint8_t* p = v.string.stream;
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            return buf;
        }
        case ASNTYPE_OBJECTIDENTIFIER:
            return oid_text(v.object);
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS:
            return octets_text(v.string);
        case ASNTYPE_NULL:
            return std::string();
        case ASNTYPE_NOSUCHOBJECT:
        case ASNTYPE_NOSUCHINSTANCE:
        case ASNTYPE_ENDOFMIBVIEW:
            return type_name(value);
        default:
            // A SEQUENCE ends here too and renders as empty, although type_name has a name for it.
            return std::string();
    }
}

const char* type_name(const AsnAny& value) {
    switch (value.asnType) {
        case ASNTYPE_INTEGER32:
            return "INTEGER";
        case ASNTYPE_BITS:
            return "BITS";
        case ASNTYPE_OCTETSTRING:
            return "OCTET STRING";
        case ASNTYPE_NULL:
            return "NULL";
        case ASNTYPE_OBJECTIDENTIFIER:
            return "OBJECT IDENTIFIER";
        case ASNTYPE_SEQUENCE:
            return "SEQUENCE";
        case ASNTYPE_IPADDRESS:
            return "IpAddress";
        case ASNTYPE_COUNTER32:
            return "Counter32";
        case ASNTYPE_GAUGE32:
            return "Gauge32";
        case ASNTYPE_TIMETICKS:
            return "TimeTicks";
        case ASNTYPE_OPAQUE:
            return "Opaque";
        case ASNTYPE_COUNTER64:
            return "Counter64";
        case ASNTYPE_UNSIGNED32:
            return "Unsigned32";
        case ASNTYPE_NOSUCHOBJECT:
            return "noSuchObject";
        case ASNTYPE_NOSUCHINSTANCE:
            return "noSuchInstance";
        case ASNTYPE_ENDOFMIBVIEW:
            return "endOfMibView";
        default:
            return "unknown";
    }
}

std::string escape_attribute(const std::string& text) {
    return xmltext::escape(text, xmltext::References::Named);
}

}  // namespace trellproto

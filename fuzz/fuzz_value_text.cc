// The host's rendering of SNMP values (platform/trellproto/value_text.cc).
//
// Input: one octet choosing the type, then the value's contents.  Checks:
// an octet string is shown either as it is, and then it is printable XML
// text, or as its octets in colon hex, which read back to the same octets;
// the escaped rendering, and the escaped raw octets, are XML text, parse
// inside an attribute value, and the parser gives back the rendering (or the
// raw octets when they are XML text without tab, LF or CR, which the parser
// would normalise).
#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/xml_text.h"
#include "fuzz/fuzz_support.h"
#include "platform/trellproto/value_text.h"

namespace {

using fuzz_support::fail;

// The value of attribute v of `<a v="..."/>`, or fail when it does not parse.
std::string attribute_read_back(const std::string& escaped) {
    const std::string doc_text = "<a v=\"" + escaped + "\"/>";
    if (!fuzz_support::well_formed_xml(doc_text)) fail("attribute does not parse", doc_text);
    xmlDocPtr doc =
        xmlReadMemory(doc_text.data(), static_cast<int>(doc_text.size()), "a.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlChar* v = xmlGetProp(xmlDocGetRootElement(doc), reinterpret_cast<const xmlChar*>("v"));
    std::string out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    xmlFreeDoc(doc);
    return out;
}

std::string hex_of(const std::string& octets) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < octets.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : ":%02X",
                      static_cast<unsigned char>(octets[i]));
        out += buf;
    }
    return out;
}

bool has_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

const uint8_t kTypes[] = {
    ASNTYPE_INTEGER32,        ASNTYPE_BITS,         ASNTYPE_OCTETSTRING,    ASNTYPE_NULL,
    ASNTYPE_OBJECTIDENTIFIER, ASNTYPE_SEQUENCE,     ASNTYPE_IPADDRESS,      ASNTYPE_COUNTER32,
    ASNTYPE_GAUGE32,          ASNTYPE_TIMETICKS,    ASNTYPE_OPAQUE,         ASNTYPE_COUNTER64,
    ASNTYPE_UNSIGNED32,       ASNTYPE_NOSUCHOBJECT, ASNTYPE_NOSUCHINSTANCE, ASNTYPE_ENDOFMIBVIEW,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t type = kTypes[data[0] % sizeof kTypes];
    std::string octets(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint32_t> ids(octets.size() / 4);
    if (!ids.empty()) std::memcpy(ids.data(), octets.data(), ids.size() * 4);

    AsnAny value;
    std::memset(&value, 0, sizeof value);
    value.asnType = type;
    switch (type) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_BITS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_IPADDRESS:
            value.asnValue.string.stream =
                octets.empty() ? nullptr : reinterpret_cast<uint8_t*>(&octets[0]);
            value.asnValue.string.length = static_cast<uint32_t>(octets.size());
            break;
        case ASNTYPE_OBJECTIDENTIFIER:
            value.asnValue.object.ids = ids.empty() ? nullptr : ids.data();
            value.asnValue.object.idLength = static_cast<uint32_t>(ids.size());
            break;
        default:
            std::memcpy(
                &value.asnValue, octets.data(),
                octets.size() < sizeof value.asnValue ? octets.size() : sizeof value.asnValue);
    }

    const std::string shown = trellproto::render_value(value);
    if (trellproto::type_name(value) == nullptr) fail("no type name");
    const bool octet_kind = type == ASNTYPE_OCTETSTRING || type == ASNTYPE_BITS ||
                            type == ASNTYPE_OPAQUE ||
                            (type == ASNTYPE_IPADDRESS && octets.size() != 4);
    if (octet_kind) {
        if (shown == octets) {
            if (!xmltext::is_xml_text(shown) || has_control(shown)) {
                fail("octets shown as text that is not printable XML text", hex_of(octets));
            }
        } else if (shown != hex_of(octets)) {
            fail("octets shown neither as text nor as their hex", hex_of(octets) + " / " + shown);
        } else if (!octets.empty() && xmltext::is_xml_text(octets) && !has_control(octets)) {
            fail("printable octets shown as hex", hex_of(octets));
        }
    }
    if (!xmltext::is_xml_text(shown)) fail("the rendering is not XML text", hex_of(shown));

    const std::string escaped = trellproto::escape_attribute(shown);
    if (!xmltext::is_xml_text(escaped)) fail("escaped rendering is not XML text", hex_of(shown));
    if (attribute_read_back(escaped) != shown && !has_control(shown)) {
        fail("the parser reads back another rendering", hex_of(shown));
    }

    for (auto refs : {xmltext::References::Numeric, xmltext::References::Named}) {
        const std::string raw = xmltext::escape(octets, refs);
        if (!xmltext::is_xml_text(raw)) fail("escaped octets are not XML text", hex_of(octets));
        const std::string back = attribute_read_back(raw);
        if (xmltext::is_xml_text(octets) && octets.find_first_of("\t\n\r") == std::string::npos &&
            back != octets) {
            fail("valid text does not read back unchanged", hex_of(octets) + " / " + hex_of(back));
        }
        // Each octet XML cannot carry stands as one replacement, so without
        // CR (which the parser folds with a following LF) the parser gives
        // back one octet per octet: the same one, the replacement, or a
        // space for a tab or LF.
        if (octets.find('\r') == std::string::npos) {
            if (back.size() != octets.size())
                fail("replacement changed the length", hex_of(octets));
            for (std::size_t i = 0; i < back.size(); ++i) {
                const bool same = back[i] == octets[i];
                const bool replaced = back[i] == xmltext::kReplacement;
                const bool folded = back[i] == ' ' && (octets[i] == '\t' || octets[i] == '\n');
                if (!same && !replaced && !folded) {
                    fail("an octet was changed into another",
                         hex_of(octets) + " / " + hex_of(back));
                }
            }
        }
    }
    return 0;
}

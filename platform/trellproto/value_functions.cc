// The free text functions of the SNMP service.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/snmp_session.h"
#include "platform/trellproto/value_text.h"

char* formatObjectId(const uint32_t* ids, uint32_t idLength) {
    if (ids == nullptr && idLength != 0) return nullptr;
    std::string text;
    for (uint32_t i = 0; i < idLength; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(ids[i]);
    }
    return strdup(text.c_str());
}

char* asnValueToStr(const AsnAny* value) {
    char* text = strdup(trellproto::render_value(*value).c_str());
    return text != nullptr ? text : strdup("");
}

const char* asnTypeToStr(const AsnAny* value) {
    switch (value->asnType) {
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

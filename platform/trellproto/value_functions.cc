// The free text functions of the SNMP service.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/snmp_session.h"
#include "platform/trellproto/value_text.h"

char* formatObjectId(const uint32_t* ids, uint32_t idLength) {
    // A null array is accepted only with length 0, which gives an empty string. {1, 3, 6} gives
    // "1.3.6", without the leading dot that render_value writes.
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
    // An empty string is tried when the first copy fails.
    return text != nullptr ? text : strdup("");
}

const char* asnTypeToStr(const AsnAny* value) {
    return trellproto::type_name(*value);
}

// The free text functions of the SNMP service.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/snmp_session.h"
#include "platform/trellproto/value_text.h"

// Written straight into the one allocation it returns: a walk asks for the
// text of every answer's name.
char* formatObjectId(const uint32_t* ids, uint32_t idLength) {
    if (ids == nullptr && idLength != 0) return nullptr;
    // At most ten digits and a dot a sub-identifier, and the terminator.
    auto* text = static_cast<char*>(std::malloc(std::size_t(idLength) * 11 + 1));
    if (text == nullptr) return nullptr;
    char* p = text;
    for (uint32_t i = 0; i < idLength; ++i) {
        if (i > 0) *p++ = '.';
        char digits[10];
        int n = 0;
        uint32_t id = ids[i];
        do {
            digits[n++] = static_cast<char>('0' + id % 10);
            id /= 10;
        } while (id != 0);
        while (n > 0) *p++ = digits[--n];
    }
    *p = '\0';
    return text;
}

char* asnValueToStr(const AsnAny* value) {
    char* text = strdup(trellproto::render_value(*value).c_str());
    // An empty string is tried when the first copy fails.
    return text != nullptr ? text : strdup("");
}

const char* asnTypeToStr(const AsnAny* value) {
    return trellproto::type_name(*value);
}

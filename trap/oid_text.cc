#include "trap/oid_text.h"

#include <cstdio>
#include <cstdlib>

char* oid_to_str(const TrapRecord* record) {
    const AsnObjectIdentifier& oid = record->enterprise;
    if (oid.idLength == 0) return nullptr;
    // Each sub-identifier takes at most 10 digits and one dot; 15 per
    // sub-identifier leaves room for the leading dot and the terminator.
    const std::size_t size = std::size_t(oid.idLength) * 15;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) return nullptr;
    std::size_t used = 0;
    for (uint32_t i = 0; i < oid.idLength; ++i) {
        used += std::snprintf(text + used, size - used, ".%u", oid.ids[i]);
    }
    return text;
}

// A module double for the receiver's tests: SnmpTrap keeps every trap
// except those whose identifier ends in .666, which it refuses (returns
// false), as a module does whose document could not be committed.  It
// writes nothing.
#include <cstdint>

#include "module/vorlan.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

DOUBLE_EXPORT bool Init(void) {
    return true;
}
DOUBLE_EXPORT void Fini(void) {}
DOUBLE_EXPORT bool Configuration(char**, int) {
    return false;
}
DOUBLE_EXPORT bool SnmpTrap(const TrapRecord* record) {
    const AsnObjectIdentifier& id = record->enterprise;
    return id.idLength > 0 && id.ids[id.idLength - 1] != 666;
}
DOUBLE_EXPORT uint32_t ProductId(void) {
    return 0;
}
DOUBLE_EXPORT uint32_t ProductVersion(void) {
    return 0;
}
DOUBLE_EXPORT uint32_t FeatureVersion(void) {
    return 0;
}
DOUBLE_EXPORT uint32_t FeatureId(void) {
    return 0;
}
DOUBLE_EXPORT const char* FeatureName(void) {
    return "refusing double";
}
DOUBLE_EXPORT const char* ModInfo(void) {
    return "refusing double";
}
DOUBLE_EXPORT const char* FeatureDescription(void) {
    return "keeps every trap but those ending in .666";
}

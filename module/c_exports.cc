// The extern "C" entry points of the module.
#include "common/identity.h"
#include "host/log.h"
#include "module/qor_global.h"
#include "module/vorlan.h"

#define VORLAN_EXPORT extern "C" __attribute__((visibility("default")))

// Build stamp kept in the library's data for tools that read the file.
extern "C" __attribute__((used)) const char vorlanBuildStamp[] = "$BuildVer: 3.3.0.0 -  $";

VORLAN_EXPORT bool Init(void) {
    logMessage(1000, 2, "> Init() - Call: module\n");
    if (qorGlobal != nullptr) {
        logMessage(2000, 2, "> Init() - Error: Vorlan module, dll already initialized\n");
        return false;
    }
    qorGlobal = new QORGlobal();
    logMessage(1000, 2, "> Init() - Info: Vorlan module, initialized successfully\n");
    return true;
}

VORLAN_EXPORT void Fini(void) {
    logMessage(1000, 2, "> Fini() - Call: Vorlan");
    if (qorGlobal != nullptr) {
        delete qorGlobal;
        qorGlobal = nullptr;
    }
}

VORLAN_EXPORT bool Configuration(char** params, int count) {
    logMessage(1000, 2, "> Configuration() - Call: Vorlan");
    if (qorGlobal == nullptr) return false;
    return qorGlobal->configuration(params, count);
}

VORLAN_EXPORT bool SnmpTrap(const TrapRecord* record) {
    if (qorGlobal == nullptr) return false;
    return qorGlobal->snmp_trap(record);
}

VORLAN_EXPORT uint32_t ProductId(void) {
    return vorlan::kProductId;
}
VORLAN_EXPORT uint32_t ProductVersion(void) {
    return vorlan::kVersion;
}
// The aliases are the same functions under a second name.  gcc wants them
// to repeat the target's implied nothrow, which clang takes for a differing
// exception specification: the declaration stays plain.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#endif
VORLAN_EXPORT uint32_t FeatureVersion(void) __attribute__((alias("ProductVersion")));
VORLAN_EXPORT uint32_t FeatureId(void) {
    return vorlan::kFeatureId;
}
VORLAN_EXPORT const char* FeatureName(void) {
    return vorlan::kFeatureName;
}
VORLAN_EXPORT const char* ModInfo(void) __attribute__((alias("FeatureName")));
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
VORLAN_EXPORT const char* FeatureDescription(void) {
    return vorlan::kFeatureDescription;
}

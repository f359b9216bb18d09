// The extern "C" entry points of the module.
#include "host/log.h"
#include "module/identity.h"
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
// The same function as ProductVersion, under a second name.
VORLAN_EXPORT uint32_t FeatureVersion(void) __attribute__((alias("ProductVersion"), nothrow));
VORLAN_EXPORT uint32_t FeatureId(void) {
    return vorlan::kFeatureId;
}
VORLAN_EXPORT const char* FeatureName(void) {
    return vorlan::kFeatureName;
}
// The same function as FeatureName, under a second name.
VORLAN_EXPORT const char* ModInfo(void) __attribute__((alias("FeatureName"), nothrow));
VORLAN_EXPORT const char* FeatureDescription(void) {
    return vorlan::kFeatureDescription;
}

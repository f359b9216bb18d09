// Loading the module and resolving its exports.
#ifndef TRELL_MODULE_LOADER_H
#define TRELL_MODULE_LOADER_H

#include <cstdint>
#include <string>

#include "trap/trap_record.h"

namespace trell {

// The module's eleven exports.
struct Module {
    void* handle = nullptr;
    bool (*Init)() = nullptr;
    void (*Fini)() = nullptr;
    bool (*Configuration)(char**, int) = nullptr;
    bool (*SnmpTrap)(const TrapRecord*) = nullptr;
    uint32_t (*ProductId)() = nullptr;
    uint32_t (*ProductVersion)() = nullptr;
    uint32_t (*FeatureVersion)() = nullptr;
    uint32_t (*FeatureId)() = nullptr;
    const char* (*FeatureName)() = nullptr;
    const char* (*ModInfo)() = nullptr;
    const char* (*FeatureDescription)() = nullptr;
};

// The module path to use: `option` when given, else $TRELL_MODULE, else
// Vorlan.so beside this program, else ../lib/vorlan/Vorlan.so from it.
std::string module_path(const std::string& option);

// Loads the module at `path` and resolves every export.  False with a
// one-line reason in `error` when the file or an export is missing.
bool load_module(const std::string& path, Module* module, std::string* error);

}  // namespace trell

#endif

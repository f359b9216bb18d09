/*
 * Finds the shared library to load, opens it and fills a table of function pointers from its
 * exports. module_path() picks the file, and load_module() opens it and looks up each export
 * through resolve(). The table may be used only after load_module() returned true; the library
 * then stays open through the handle.
 */
#include "platform/trell/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace trell {

namespace {

std::string program_directory() {
    char buf[PATH_MAX];
    // readlink() adds no terminating NUL, so the string is built from the length returned.
    // /opt/x/bin/prog gives /opt/x/bin.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

template <typename F>
bool resolve(void* handle, const char* name, F* out, std::string* error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        *error = std::string("export ") + name + " not found";
        return false;
    }
    *out = reinterpret_cast<F>(symbol);
    return true;
}

}  // namespace

std::string module_path(const std::string& option) {
    if (!option.empty()) return option;
    const char* env = std::getenv("TRELL_MODULE");
    // A variable that is set but empty counts as not set.
    if (env != nullptr && *env != '\0') return env;
    const std::string dir = program_directory();
    const std::string beside = dir + "/Vorlan.so";
    if (access(beside.c_str(), F_OK) == 0) return beside;
    // Returned without a check that it exists, so a missing module shows up as the error of
    // load_module(), which names this path.
    return dir + "/../lib/vorlan/Vorlan.so";
}

bool load_module(const std::string& path, Module* m, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the module's symbols from resolving those of other libraries.
    m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m->handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    // The chain stops at the first export not found, so *error names that one. After false no
    // pointer in *m may be called: those found before the miss point into the closed module.
    bool ok = resolve(m->handle, "Init", &m->Init, error) &&
              resolve(m->handle, "Fini", &m->Fini, error) &&
              resolve(m->handle, "Configuration", &m->Configuration, error) &&
              resolve(m->handle, "SnmpTrap", &m->SnmpTrap, error) &&
              resolve(m->handle, "ProductId", &m->ProductId, error) &&
              resolve(m->handle, "ProductVersion", &m->ProductVersion, error) &&
              resolve(m->handle, "FeatureVersion", &m->FeatureVersion, error) &&
              resolve(m->handle, "FeatureId", &m->FeatureId, error) &&
              resolve(m->handle, "FeatureName", &m->FeatureName, error) &&
              resolve(m->handle, "ModInfo", &m->ModInfo, error) &&
              resolve(m->handle, "FeatureDescription", &m->FeatureDescription, error);
    if (!ok) {
        *error = "module " + path + ": " + *error;
        dlclose(m->handle);
        m->handle = nullptr;
    }
    return ok;
}

}  // namespace trell

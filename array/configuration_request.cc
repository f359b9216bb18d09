// QORGlobal::configuration: one Configuration call of the host.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "array/qor_int.h"
#include "host/collect_file.h"
#include "host/log.h"
#include "module/identity.h"
#include "module/qor_global.h"
#include "module/secret_mask.h"

namespace {

// Splits "name=value" in place: the '=' ending the name and an '=' ending
// the value become terminators; a run of '=' after the name is skipped.
// A parameter without a value gives an empty text.
std::string split_value(char* text) {
    char* eq = std::strchr(text, '=');
    if (eq == nullptr) return std::string();
    *eq = '\0';
    char* value = eq + 1;
    while (*value == '=') ++value;
    char* end = std::strchr(value, '=');
    if (end != nullptr) *end = '\0';
    return value;
}

// The parameter text with everything after its first '=' masked.
std::string masked_parameter(const char* text) {
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) return text;
    return std::string(text, eq + 1) + vorlan::mask_secret(eq + 1);
}

}  // namespace

bool QORGlobal::configuration(char** params, int count) {
    std::string agent;
    std::string community;
    for (int i = 0; i < count; ++i) {
        char* text = params[i];
        if (std::strncmp(text, "read_community", 14) == 0) {
            logMessage(1000, 2, "QORGlobal::configuration processing parameter %s\n",
                       masked_parameter(text).c_str());
            community = split_value(text);
            logMessage(1000, 2, "QORGlobal::configuration processing community %s\n",
                       vorlan::mask_secret(community).c_str());
        } else if (std::strncmp(text, "address", 7) == 0) {
            logMessage(1000, 2, "QORGlobal::configuration processing parameter %s\n", text);
            agent = split_value(text);
            logMessage(1000, 2, "QORGlobal::configuration processing agent %s\n", agent.c_str());
        } else {
            logMessage(1000, 2, "QORGlobal::configuration processing parameter %s\n", text);
            logMessage(1000, 2, "QORGlobal::configuration ignoring parameter %s\n", text);
        }
    }

    bool result = false;
    if (!agent.empty() && !community.empty()) {
        QORInt array(agent, community, 15000, 10);
        auto* discovery =
            new CollectFile("QOR", vorlan::kVersionText, true, nullptr, agent.c_str(), nullptr, 0);
        const std::vector<ControllerEntry> controllers = array.get_controllers(discovery);
        discovery->discardCollect();
        delete discovery;
        if (controllers.empty()) return false;

        // The request succeeds only when every controller was collected.
        result = true;
        int number = 0;
        for (const ControllerEntry& controller : controllers) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "QOR%d", ++number);
            auto* doc =
                new CollectFile("QOR", vorlan::kVersionText, true, nullptr, agent.c_str(), tag, 0);
            const bool ok = array.configuration(doc, controller.model, controller.boxIndex);
            result = result && ok;
            if (ok) {
                doc->closeCollect();
            } else {
                doc->discardCollect();
            }
            delete doc;
        }
    }
    logMessage(1000, 2, "QORGlobal::configuration() touchedfile=%d\n", result ? 1 : 0);
    return result;
}

// One Configuration call of the host.
#include "array/configuration_request.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "array/qor_int.h"
#include "common/identity.h"
#include "common/secret_mask.h"
#include "host/collect_file.h"
#include "host/log.h"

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

bool runConfigurationRequest(char** params, int count) {
    // A host that hands over no array or a null text made a mistake;
    // nothing is read.  A count of 0 or less reads no parameter: such a
    // request ends with its touchedfile line like any other.
    if (count > 0 && params == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        if (params[i] == nullptr) return false;
    }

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
            // A misspelt community parameter must not show its value: only
            // the name part is logged in the clear.
            const std::string shown = masked_parameter(text);
            logMessage(1000, 2, "QORGlobal::configuration processing parameter %s\n",
                       shown.c_str());
            logMessage(1000, 2, "QORGlobal::configuration ignoring parameter %s\n", shown.c_str());
        }
    }

    bool result = false;
    if (!agent.empty() && !community.empty()) {
        QORInt array(agent, community, 15000, 10);
        auto* discovery =
            new CollectFile("QOR", vorlan::kVersionText, true, nullptr, agent.c_str(), nullptr, 0);
        const std::vector<ControllerEntry> controllers = array.get_controllers(discovery);
        // A discovery walk cut short may have missed controllers: those
        // found are collected, but the request is not a success.
        const bool discovery_complete = array.incomplete_blocks().empty();
        discovery->discardCollect();
        delete discovery;
        if (controllers.empty()) return false;

        // The request succeeds only when every controller was collected
        // completely and its document stored.
        result = discovery_complete;
        int number = 0;
        for (const ControllerEntry& controller : controllers) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "QOR%d", ++number);
            auto* doc =
                new CollectFile("QOR", vorlan::kVersionText, true, nullptr, agent.c_str(), tag, 0);
            const bool ok = array.configuration(doc, controller.model, controller.boxIndex);
            bool collected = false;
            if (ok) {
                // A run that lost rows is still committed, for the rows it
                // has, but does not count as collected.
                const bool stored = doc->closeCollect();
                collected = stored && array.incomplete_blocks().empty();
            } else {
                doc->discardCollect();
            }
            result = result && collected;
            delete doc;
        }
    }
    logMessage(1000, 2, "QORGlobal::configuration() touchedfile=%d\n", result ? 1 : 0);
    return result;
}

/*
 * Turns the store's outcomes of one run into counts with reasons and into the array's health.
 * summarise expects a CallReport whose stop_signal, ok, snmp_failure and agent are already set,
 * and refills the rest; outcomes_health reads the committed documents back from disk. Both take an
 * outcome with an empty tag as discovery, not as a controller.
 */
#include "platform/trell/collect/collect_report.h"

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

namespace trell {

namespace {

// "A:B:" as "A, B".
std::string block_list(const std::string& names) {
    std::string out;
    std::string::size_type start = 0;
    // Empty names are skipped, and a last name without its colon still counts: "A::B" gives "A,
    // B".
    while (start < names.size()) {
        const auto colon = names.find(':', start);
        const std::string name = names.substr(start, colon - start);
        if (!name.empty()) out += (out.empty() ? "" : ", ") + name;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

}  // namespace

void summarise(const std::vector<trellcollect::Outcome>& outcomes, CallReport* report) {
    CallReport& r = *report;
    r.controllers = r.committed = r.dropped = r.unrecorded = r.incomplete_tables = 0;
    r.reasons.clear();
    for (const auto& o : outcomes) {
        if (o.committed) ++r.committed;
        for (std::size_t i = 0; i < o.incomplete.size(); ++i) {
            // "A:B:": each name's last character.
            const bool last = i + 1 == o.incomplete.size() || o.incomplete[i + 1] == ':';
            // In "A:B:" only the A and the B come right before a colon, so two tables are counted.
            if (o.incomplete[i] != ':' && last) ++r.incomplete_tables;
        }
        if (!o.not_recorded.empty()) {
            ++r.unrecorded;
            // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is used.
            const std::string what = o.tag.empty() ? o.path.substr(o.path.rfind('/') + 1) : o.tag;
            for (const auto& line : o.not_recorded) r.reasons.push_back(what + ": " + line);
        }
        // Discovery has already counted towards committed and unrecorded, but is no controller and
        // never dropped.
        if (o.tag.empty()) {
            if (!o.incomplete.empty())
                r.reasons.push_back("discovery cut short: controllers may be missing");
            continue;
        }
        ++r.controllers;
        if (!o.committed) ++r.dropped;
        if (o.lost) r.reasons.push_back(o.tag + " not stored: " + o.reason);
        if (!o.incomplete.empty()) {
            r.reasons.push_back(o.tag + ": tables cut short: " + block_list(o.incomplete));
        }
    }
    // A stop hides the other explanations, and an SNMP failure goes ahead of finding no
    // controllers, which it may have caused.
    if (r.stop_signal != 0) {
        r.reasons.insert(r.reasons.begin(), std::string("stopped by ") +
                                                (r.stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    } else if (!r.ok) {
        if (!r.snmp_failure.empty()) {
            r.reasons.insert(r.reasons.begin(), r.snmp_failure);
        } else if (r.controllers == 0 && !r.agent.empty()) {
            r.reasons.push_back(r.agent + " lists no controller of model 3 or 9");
        }
    }
}

ArrayHealth outcomes_health(const std::vector<trellcollect::Outcome>& outcomes, int agent_status,
                            bool* judged) {
    *judged = false;
    std::vector<ControllerHealth> controllers;
    for (const auto& o : outcomes) {
        if (o.tag.empty()) continue;  // discovery: no controller's
        if (!o.committed) {
            controllers.push_back(controller_unknown(
                o.tag, "document not stored" + (o.reason.empty() ? "" : ": " + o.reason)));
            continue;
        }
        *judged = true;
        // `judged` is already true here, so an unreadable document still counts as judged, with
        // its controller unknown.
        Document doc;
        std::string error;
        if (!read_document(o.path, &doc, &error)) {
            controllers.push_back(controller_unknown(o.tag, error));
            continue;
        }
        controllers.push_back(controller_health(o.tag, doc));
    }
    return array_health(std::move(controllers), agent_status);
}

}  // namespace trell

// What one configuration request came to, shared by the single collection
// and the fleet: counts and the reasons of a failure read from the store's
// outcomes and the SNMP scope, and the stop signals.
#ifndef TRELL_COLLECT_REPORT_H
#define TRELL_COLLECT_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/trellcollect/trellcollect.h"
#include "platform/trellproto/settings.h"

namespace trell {

struct CallReport {
    std::string agent;
    bool ok = false;      // what Configuration returned
    int stop_signal = 0;  // SIGINT or SIGTERM when stopped, else 0
    std::string snmp_failure;
    uint64_t requests = 0;
    double seconds = 0;
    std::size_t controllers = 0, committed = 0, dropped = 0;
    std::size_t unrecorded = 0;         // committed documents a sink could not record
    std::size_t incomplete_tables = 0;  // tables cut short, over every document
    std::vector<std::string> reasons;   // one line each, a person's words

    bool succeeded() const { return ok && stop_signal == 0 && unrecorded == 0; }
};

// Fills the counts and reasons of `report` from the outcomes of its
// documents; agent, ok, stop_signal and snmp_failure must be set.
void summarise(const std::vector<trellcollect::Outcome>& outcomes, CallReport* report);

// SIGINT and SIGTERM end every request in flight at once and refuse every
// later commit; a second signal ends the process at once.
void install_stop_handlers();
int stop_signal();  // the signal received, or 0

struct CollectOptions;

// The SNMP settings of the command's collections: the version, --no-bulk,
// --max-bindings, --max-inflight, -t and -r.  Each configuration request opens its CallScope with
// them.
trellproto::Settings snmp_settings(const CollectOptions& options);

// What every collection does before its first request: the stop handlers
// and the store's sinks: each committed path printed on standard output as
// it is committed, its index line and its latest link, in that order.  False, with the reason
// printed, when the index cannot be opened.
bool start_collection(const CollectOptions& options);

// Removes the sinks start_collection added.
void end_collection();

}  // namespace trell

#endif

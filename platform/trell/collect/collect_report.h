// What one configuration request came to (collection.h makes it): counts
// and the reasons of a failure read from the store's outcomes and the SNMP
// scope; and the SNMP settings of the collect command's options.
#ifndef TRELL_COLLECT_COLLECT_REPORT_H
#define TRELL_COLLECT_COLLECT_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/store/trellcollect.h"
#include "platform/trell/inspect/array_health.h"
#include "platform/trellproto/settings.h"

namespace trell {

// One target's Configuration call, read back.
struct CallReport {
    std::string agent;
    bool ok = false;      // what Configuration returned
    int stop_signal = 0;  // SIGINT or SIGTERM when stopped, else 0
    std::string snmp_failure;
    uint64_t requests = 0;  // request messages sent, every attempt
    double seconds = 0;
    std::size_t controllers = 0, committed = 0, dropped = 0;
    std::size_t unrecorded = 0;         // committed documents a sink could not record
    std::size_t incomplete_tables = 0;  // tables cut short, over every document
    std::vector<std::string> reasons;   // one line each, a person's words
    int agent_status = 0;               // as the module logged it (agent_status_of_line)
    // The hardware as the controller documents committed by the call say;
    // hardware_judged is false when there was none to read.
    bool hardware_judged = false;
    ArrayHealth hardware;

    // It returned true, no stop came and every committed document is recorded.
    bool succeeded() const { return ok && stop_signal == 0 && unrecorded == 0; }
};

// Fills the counts and reasons of `report` from the outcomes of its
// documents; agent, ok, stop_signal and snmp_failure must be set.
void summarise(const std::vector<trellcollect::Outcome>& outcomes, CallReport* report);

// The hardware health of the controller documents among `outcomes`: each
// committed one read back, each other one Unknown, with `agent_status`.
// *judged false, and an Unknown array, when no controller document was
// committed.
ArrayHealth outcomes_health(const std::vector<trellcollect::Outcome>& outcomes, int agent_status,
                            bool* judged);

}  // namespace trell

#endif

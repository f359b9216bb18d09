/*
 * Range-checks a request's settings and builds their part of the answer cache's key, which for
 * version 3 first loads the net-snmp configuration, once per process.
 */
#include "platform/trellproto/settings.h"

#include "platform/trellproto/usm.h"

namespace trellproto {

bool Settings::valid() const {
    return (version == 1 || version == 2 || version == 3) && attempt_ms >= 0 && retries >= -1 &&
           max_bindings >= 1 && max_bindings <= 1000 && max_inflight >= 1 && max_inflight <= 256;
}

std::string Settings::answer_key() const {
    if (version == 3) return usm_answer_key(security);
    return version == 1 ? "1" : "2c";
}

}  // namespace trellproto

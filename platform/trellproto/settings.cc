#include "platform/trellproto/settings.h"

namespace trellproto {

bool Settings::valid() const {
    return (version == 1 || version == 2) && attempt_ms >= 0 && retries >= -1 &&
           max_bindings >= 1 && max_bindings <= 1000 && max_inflight >= 1 && max_inflight <= 256;
}

std::string Settings::answer_key() const {
    return version == 1 ? "1" : "2c";
}

}  // namespace trellproto

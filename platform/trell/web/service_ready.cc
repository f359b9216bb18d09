/*
 * Passes a readiness message and status text to systemd when built with TRELL_WITH_SYSTEMD.
 */
#include "platform/trell/web/service_ready.h"

#ifdef TRELL_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace trell {

void notify_ready(const std::string& status) {
#ifdef TRELL_WITH_SYSTEMD
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
#else
    (void)status;
#endif
}

}  // namespace trell

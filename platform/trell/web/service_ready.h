// Readiness for a service manager: systemd's Type=notify units learn that
// a command is at work (its sockets bound), so that `systemctl start`
// returns only then.
#ifndef TRELL_WEB_SERVICE_READY_H
#define TRELL_WEB_SERVICE_READY_H

#include <string>

namespace trell {

// Tells the service manager that started this process that it is ready,
// with `status` as its status text ("listening on ..."); nothing when no
// service manager asked (no NOTIFY_SOCKET) or trell is built without
// libsystemd.
void notify_ready(const std::string& status);

}  // namespace trell

#endif

// --publish URL and --subject PREFIX, the options of collect and listen
// that also send what they commit to a NATS JetStream stream
// (nats_publisher.h).
#ifndef TRELL_PUBLISH_PUBLISH_OPTIONS_H
#define TRELL_PUBLISH_PUBLISH_OPTIONS_H

#include "platform/trell/publish/nats_publisher.h"

namespace CLI {
class App;
}

namespace trell {

// Adds --publish URL and --subject PREFIX to `cmd` (collect, listen).
void add_publish_options(CLI::App* cmd, PublishOptions* options);

}  // namespace trell

#endif

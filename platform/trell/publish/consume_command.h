// trell consume: the other end of --publish.  A durable pull consumer of a
// NATS JetStream stream that writes what the publishers committed into a
// store of its own, as a local listener or collection would: documents
// through the store (so the index and the latest links follow), trap-log
// lines appended to OUT/traps.jsonl.  Each message is acknowledged only
// once committed here; one already stored (a redelivery) is acknowledged
// without a second copy.
#ifndef TRELL_PUBLISH_CONSUME_COMMAND_H
#define TRELL_PUBLISH_CONSUME_COMMAND_H

#include <cstdint>
#include <string>

#include "platform/trell/publish/nats_publisher.h"

namespace CLI {
class App;
}

namespace trell {

struct ConsumeOptions {
    std::string url;                        // nats://HOST:PORT[,...]
    std::string subject = "trell";          // --subject PREFIX: PREFIX.> is consumed
    std::string stream;                     // --stream NAME, made when missing
    std::string durable = "trell-consume";  // --durable NAME: the consumer's name
    unsigned replicas = 1;                  // --replicas N for a stream made here
    uint64_t count = 0;                     // --count N: stop after N messages stored
    double duration = 0;                    // --duration S: stop after S seconds
};

// Adds the consume command's options to `consume`.
void add_consume_options(CLI::App* consume, ConsumeOptions* options);

// Consumes into the store `store` until stopped (SIGINT, SIGTERM, --count,
// --duration).  0 when stopped, 1 when the stream cannot be read, 2 for a
// store that cannot be used.
int run_consume(const ConsumeOptions& options, const std::string& store);

}  // namespace trell

#endif

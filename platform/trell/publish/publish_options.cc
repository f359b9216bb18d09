/*
 * Binds the two publishing flags to the caller's PublishOptions and has each given value checked
 * during parsing.
 */
#include "platform/trell/publish/publish_options.h"

#include <CLI/CLI.hpp>

#include "platform/trell/cli_validators.h"

namespace trell {

void add_publish_options(CLI::App* cmd, PublishOptions* options) {
    // The parser writes through this pointer later, so `options` must outlive parsing; a flag not
    // given leaves its field as it was.
    cmd->add_option("--publish", options->url,
                    "also publish each committed document to the NATS JetStream servers at URL "
                    "(nats://HOST:PORT[,nats://...], a cluster's), through the outbox "
                    "OUT/outbox")
        ->type_name("URL")
        ->check(nats_url());
    cmd->add_option("--subject", options->subject,
                    "subject prefix of what --publish sends: PREFIX.doc.KIND, PREFIX.trap "
                    "(default trell)")
        ->type_name("PREFIX")
        ->check(subject_prefix());
}

}  // namespace trell

// trell listen: its options and the command.
#ifndef TRELL_LISTEN_LISTEN_COMMAND_H
#define TRELL_LISTEN_LISTEN_COMMAND_H

#include <string>
#include <vector>

#include "platform/trell/listen/trap_receiver.h"
#include "platform/trell/module_loader.h"
#include "platform/trell/publish/nats_publisher.h"

namespace CLI {
class App;
}

namespace trell {

struct ListenCommandOptions {
    std::vector<std::string> addresses;  // snmptrapd's forms; default 127.0.0.1:162
    std::string bind;                    // --bind, with --port
    int port = 0;
    std::string accept_file;  // --accept-community FILE
    std::string users_file;   // --users FILE: SNMPv3 users, createUser lines
    // What the command line sets of the receiver itself (--workers,
    // --queue, ...); its addresses and communities come from the above.
    ReceiverOptions receiver;
    std::string metrics;     // --metrics ADDRESS: serve /metrics there; "" for none
    PublishOptions publish;  // --publish URL: documents and the trap log to NATS
    // --trap-files (the default) / --no-trap-files: each trap document also
    // a file of the store, written from the trap journal; without, the
    // journal alone holds them.
    bool trap_files = true;
};

// Declares listen's options on `cmd`, each filling its field of `options`.
void add_listen_options(CLI::App* cmd, ListenCommandOptions* options);

// Receives traps and hands each to the module until stopped.
int run_listen(const Module& module, const ListenCommandOptions& options);

}  // namespace trell

#endif

// trell serve: a read-only web interface over a store (fleet, arrays,
// history, traps) and its JSON endpoints.
#ifndef TRELL_WEB_SERVE_COMMAND_H
#define TRELL_WEB_SERVE_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace trell {

struct ServeOptions {
    std::string listen = "127.0.0.1:8162";  // --listen HOST:PORT ([V6]:PORT); port 0: any free
    std::string auth_file;                  // --auth-file FILE: user:hash lines
};

// Adds the serve command and its options to `app`; the command's
// subcommand.
CLI::App* setup_serve(CLI::App* app, ServeOptions* options);

// Serves the store `store` until SIGINT or SIGTERM.  Prints "listening on
// http://HOST:PORT/" on standard output once it accepts connections.  2
// when the address is not loopback and there is no auth file, or the auth
// file is refused; 1 when it cannot listen.
int run_serve(const ServeOptions& options, const std::string& store);

}  // namespace trell

#endif

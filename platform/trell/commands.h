// The commands of the host program.
#ifndef TRELL_COMMANDS_H
#define TRELL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/trell/module_loader.h"

namespace trell {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;

// Prints the module's identity values.
int run_info(const Module& module);

struct CollectOptions {
    // One AGENT in net-snmp's peer form, or the module's raw parameters
    // ("address=HOST", "read_community=TEXT"), told apart by the '='.
    std::vector<std::string> targets;
    std::string community;       // -c
    std::string community_file;  // --community-file
    double timeout = 0;          // -t seconds per attempt; 0: the module's
    int retries = -1;            // -r; -1: the module's
    bool no_bulk = false;        // --no-bulk: plain GETNEXT and GET only
};

// Runs one configuration request.  Prints each committed path on standard
// output as it is committed, the reasons of a failure and a summary on
// standard error.
int run_collect(const Module& module, const CollectOptions& options);

struct ListenCommandOptions {
    std::vector<std::string> addresses;  // snmptrapd's forms; default 127.0.0.1:162
    std::string bind;                    // --bind, with --port
    int port = 0;
    std::string accept_file;
    bool accept_any = false;
    uint64_t count = 0;
    double duration = 0;
    std::size_t workers = 4;
    std::size_t queue = 65536;
    int receive_buffer = 16 * 1024 * 1024;
    double status_interval = 0;
};

// Receives traps and hands each to the module until stopped.
int run_listen(const Module& module, const ListenCommandOptions& options);

// Prints "trell: <message>" on standard error.
void complain(const std::string& message);

}  // namespace trell

#endif

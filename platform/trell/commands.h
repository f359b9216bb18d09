// The commands of the host program.
#ifndef TRELL_COMMANDS_H
#define TRELL_COMMANDS_H

#include <chrono>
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
    int max_bindings = 64;       // --max-bindings: bindings one GETBULK asks at most
    int max_inflight = 16;       // --max-inflight: read-ahead requests in flight at most
    std::string metrics_file;    // --metrics-file PATH: the run's textfile
    int snmp_version = 2;        // -v or --snmp-version: 1, or 2 for v2c

    // A fleet: --targets FILE, one target a line, collected on `jobs`
    // threads at once.
    std::string targets_file;
    unsigned jobs = 8;
    std::string summary_json;   // --summary-json FILE
    std::string shard;          // --shard I/N; "" for all
    bool list_targets = false;  // print the kept targets and stop
};

// Runs one configuration request.  Prints each committed path on standard
// output as it is committed, the reasons of a failure and a summary on
// standard error.
int run_collect(const Module& module, const CollectOptions& options);

// Collects every target of options.targets_file (see targets.h), `jobs` at
// once; a table of the results on standard error, and as JSON in
// options.summary_json.  0 only when every target succeeded.
int run_fleet(const Module& module, const CollectOptions& options);

// Prints the targets of options.targets_file that options.shard keeps, one
// a line, without collecting.
int run_list_targets(const CollectOptions& options);

// trell show DOC: each block of a document as a table, or as JSON.
int run_show(const std::string& path, bool json);

// trell diff OLD NEW, or the two newest documents of each controller of an
// array in the store's index (`latest` its name or agent, `store` the
// store).  0 equal, 1 different, 2 trouble.
int run_diff(const std::vector<std::string>& paths, const std::string& latest,
             const std::string& store);

// trell status: the health of every target in `store` (health.h), as a
// table or JSON on standard output, failing targets first.  0 when every
// target succeeded last and within `max_age`, 1 otherwise (also when the
// state is missing or unreadable, named on standard error).
int run_status(const std::string& store, bool json, std::chrono::seconds max_age);

struct ListenCommandOptions {
    std::vector<std::string> addresses;  // snmptrapd's forms; default 127.0.0.1:162
    std::string bind;                    // --bind, with --port
    int port = 0;
    std::string accept_file;
    bool accept_any = false;
    uint64_t count = 0;
    double duration = 0;
    std::size_t workers = 64;
    std::size_t queue = 65536;
    int receive_buffer = 16 * 1024 * 1024;
    double status_interval = 0;
};

// Receives traps and hands each to the module until stopped.
int run_listen(const Module& module, const ListenCommandOptions& options);

// Prints "trell: <message>" on standard error, an error (trelllog::host_line).
void complain(const std::string& message);

}  // namespace trell

#endif

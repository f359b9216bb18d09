// The options of trell collect, for one array or a fleet, and what they
// configure: the SNMP settings of each collection.
#ifndef TRELL_COLLECT_COLLECT_OPTIONS_H
#define TRELL_COLLECT_COLLECT_OPTIONS_H

#include <string>
#include <vector>

#include "platform/trell/collect/collection_hooks.h"
#include "platform/trell/publish/nats_publisher.h"
#include "platform/trellproto/settings.h"

namespace CLI {
class App;
}

namespace trell {

struct CollectOptions {
    // One AGENT in net-snmp's peer form, or the module's raw parameters
    // ("address=HOST", "read_community=TEXT"), told apart by the '='.
    std::vector<std::string> targets;
    std::string community;       // -c
    std::string community_file;  // --community-file
    double timeout = 0;          // -t seconds per attempt; 0: the module's
    int retries = -1;            // -r; -1: the module's
    bool no_bulk = false;        // --no-bulk: plain GETNEXT and GET only
    int max_bindings =
        trellproto::kDefaultMaxBindings;  // --max-bindings: bindings one GETBULK asks at most
    int max_inflight =
        trellproto::kDefaultMaxInflight;  // --max-inflight: read-ahead requests in flight at most
    std::string metrics_file;             // --metrics-file PATH: the run's textfile
    std::string version;                  // -v as given; "" for --snmp-version's
    int snmp_version = 2;                 // -v or --snmp-version: 1, 2 for v2c, or 3

    // ---- SNMPv3 (security_file.h)
    // snmpwalk's -u, -a, -A, -x, -X, -e and -n as given (empty: not given),
    // -l as given, and --security-file.  With version 3 the module's
    // community is the security name: a label, never sent.
    trellproto::Settings::Security security;
    std::string security_level;  // -l
    std::string security_file;   // --security-file FILE

    // A fleet: --targets FILE, one target a line, collected on `jobs`
    // threads at once.
    std::string targets_file;
    unsigned jobs = 8;
    std::string summary_json;    // --summary-json FILE
    std::string shard;           // --shard I/N; "" for all
    bool list_targets = false;   // print the kept targets and stop
    bool allow_partial = false;  // --allow-partial: exit 0 when some target succeeded

    // Run after each target (collection_hooks.h): its documents changed, or
    // it failed.
    HookOptions hooks;

    // --git: after the run, the newest documents committed to the store's
    // git repository (git_history.h); --git-stable: without the volatile
    // attributes.
    bool git = false;
    bool git_stable = false;

    // --publish URL --subject PREFIX: each committed document also goes to
    // a NATS JetStream stream (nats_publisher.h).
    PublishOptions publish;
};

// The collect command's options on `cmd`.
void add_collect_options(CLI::App* cmd, CollectOptions* options);

// The SNMP settings of the command's collections: the version, --no-bulk,
// --max-bindings, --max-inflight, -t and -r, and for version 3 `security` (command_security in
// security_file.h).  Each configuration request opens its CallScope with
// them.
trellproto::Settings snmp_settings(const CollectOptions& options,
                                   const trellproto::Settings::Security& security = {});

}  // namespace trell

#endif

// trell collect: the configuration of one array (AGENT), or of every target
// of a list (--targets FILE, fleet.cc); both are runs of collection.h.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/trellcollect.h"
#include "platform/trell/collect/collect_options.h"
#include "platform/trell/collect/collection.h"
#include "platform/trell/collect/git_history.h"
#include "platform/trell/collect/security_file.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/input_file.h"
#include "platform/trell/inspect/volatile_attributes.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/usm.h"

namespace trell {

namespace {

// The value of the last parameter named `name` ("address=HOST" gives HOST).
std::string parameter_value(const std::vector<std::string>& params, const std::string& name) {
    std::string value;
    for (const auto& p : params) {
        if (p.rfind(name + "=", 0) == 0) value = p.substr(name.size() + 1);
    }
    return value;
}

}  // namespace

CLI::App* setup_collect(CLI::App& app, CommandRun& run) {
    auto options = std::make_shared<CollectOptions>();
    auto* collect = app.add_subcommand("collect", "collect the configuration of one storage array");
    collect->fallthrough();
    add_collect_options(collect, options.get());
    run.bind(collect, [options, &run]() -> int {
        CollectOptions& o = *options;
        // An AGENT names the one array to collect, also where the
        // configuration file names a targets file (the nightly fleet's):
        // the agent wins.
        if (!o.targets.empty()) o.targets_file.clear();
        const bool fleet = !o.targets_file.empty();
        if (fleet && o.list_targets) return run_list_targets(o);
        if (!fleet && o.targets.empty()) {
            complain(
                "collect needs an AGENT or the parameters address=AGENT "
                "read_community=TEXT (see trell collect --help)");
            return kExitUsage;
        }
        o.hooks.ignore = run.globals().ignore;
        // The version: -v, else --snmp-version (or the configuration
        // file's), else snmp.conf's defVersion as net-snmp's tools take it,
        // else 3 when SNMPv3 options are given to collect one array, else
        // 2c.  In a fleet the command's SNMPv3 options serve its lines only
        // with version 3.
        const std::string version = !o.version.empty()                 ? o.version
                                    : run.globals().snmp_version_given ? run.globals().snmp_version
                                                                       : "";
        const int by_conf = version.empty() ? trellproto::snmp_conf_version() : 0;
        o.snmp_version = version == "1"                      ? 1
                         : version == "3"                    ? 3
                         : !version.empty()                  ? 2
                         : by_conf != 0                      ? by_conf
                         : !fleet && has_security_options(o) ? 3
                                                             : 2;
        if (o.snmp_version != 3 && !fleet && has_security_options(o)) {
            complain(
                "-u, -l, -a, -A, -x, -X, -e, -n and --security-file are SNMPv3 options: they "
                "need -v 3 (see trell collect --help)");
            return kExitUsage;
        }
        Module module;
        const int code = run.prepare(true, &module);
        if (code >= 0) return code;
        const auto run_started = std::chrono::system_clock::now();
        int result = fleet ? run_fleet(module, o) : run_collect(module, o);
        // History in git: one commit of the run's newest documents.
        std::string git_error;
        if (o.git && !commit_run(trellcollect::directory(), run_started, o.git_stable,
                                 AttributeFilter::volatile_ones(o.hooks.ignore), &git_error)) {
            complain(git_error);
            result = kExitFailed;
        }
        return result;
    });
    return collect;
}

int run_collect(const Module& module, const CollectOptions& options) {
    // One AGENT gives the module's two parameters; texts with '=' are the
    // module's parameters as they stand.
    CollectionTarget target;
    std::vector<std::string>& params = target.parameters;
    const bool raw = options.targets.front().find('=') != std::string::npos;
    if (!raw && options.targets.size() > 1) {
        complain("collect takes one AGENT, not " + std::to_string(options.targets.size()) +
                 " (see trell collect --help)");
        return kExitUsage;
    }
    // Over SNMPv3 the module's community is the security name: the label
    // of the credentials, never sent.
    const bool v3 = options.snmp_version == 3;
    trellproto::Settings::Security security;
    if (v3) {
        std::string why;
        if (!command_security(options, &security, &why)) {
            complain(why);
            return kExitUsage;
        }
        why = trellproto::security_problem(security);
        if (!why.empty()) {
            complain(why);
            return kExitUsage;
        }
    }
    if (raw) {
        params = options.targets;
        if (v3 && parameter_value(params, "read_community").empty())
            params.push_back("read_community=" + trellproto::effective_security(security).name);
    } else {
        params.push_back("address=" + options.targets.front());
        if (v3) {
            params.push_back("read_community=" + trellproto::effective_security(security).name);
        } else if (options.community.empty() && options.community_file.empty()) {
            complain("collect " + options.targets.front() +
                     " needs a community: -c COMMUNITY or --community-file FILE");
            return kExitUsage;
        }
    }
    if (!v3 && !options.community.empty()) params.push_back("read_community=" + options.community);
    if (!v3 && !options.community_file.empty()) {
        std::string line, why;
        if (!read_community_file(options.community_file, &line, &why)) {
            complain(why);
            return kExitUsage;
        }
        params.push_back("read_community=" + line);
    }
    target.agent = parameter_value(params, "address");
    target.settings = snmp_settings(options, security);

    CollectionRun run(module, options.metrics_file, options.hooks,
                      options.publish);  // health, metrics, hooks
    if (!run.start()) return kExitUsage;
    const CallReport report = run.collect({target}, 1, ProgressView::kRequests).front().report;
    const std::string& agent = report.agent;
    for (const auto& r : report.reasons) complain(r);
    trelllog::host_linef(report.succeeded()        ? trelllog::Priority::Notice
                         : report.stop_signal != 0 ? trelllog::Priority::Warning
                                                   : trelllog::Priority::Error,
                         "trell: collect %s: %s%s%zu controllers, %zu documents committed, "
                         "%zu dropped, %llu SNMP requests, %.2f s",
                         report.succeeded() ? "succeeded" : "failed", agent.c_str(),
                         agent.empty() ? "" : ": ", report.controllers, report.committed,
                         report.dropped, static_cast<unsigned long long>(report.requests),
                         run.seconds());
    if (report.stop_signal != 0) return run.finish(128 + report.stop_signal);
    return run.finish(report.succeeded() ? kExitOk : kExitFailed);
}

}  // namespace trell
